// SPDX-License-Identifier: Apache-2.0
// Feeds a MessageLineHandler arbitrary bytes in arbitrary chunks over a real
// non-blocking socket pair, with a random buffer size, a random max_line_len
// and transactions that pause reading, and compares every line handed on (and
// every other hook call) with a reference model that works on a plain string:
//
//  - after each read the unread input is cut at each newline and each line is
//    handed on, until one starts a transaction (reading pauses); a complete
//    line longer than the longest served (max_line_len, and one byte less than
//    the buffer) is dropped instead, with a log line for the first drop;
//  - while discarding, input is dropped up to and including a newline;
//  - when not paused, an unfinished tail longer than the longest line served
//    is dropped, likewise, and discarding begins;
//  - after a read what is left moves to the front; the lines trans_finished()
//    serves are taken by advancing the offset;
//  - trans_finished() hands on the lines that wait and resumes reading;
//  - a read is as big as the free space allows; with none, on_error(ENOBUFS);
//  - a failed read calls on_error with its errno, except EINTR and EAGAIN.
//
// The harness plays the event loop: it calls process() only while the loop's
// mask for the handler holds POLLIN, except for rare stray calls that show a
// paused handler still hands lines on as documented. Besides the exact model,
// however the bytes were cut into writes and reads, the lines handed on must
// be exactly the written stream's lines that are short enough, in order; the
// clock stands still, so only the first dropped line is logged.
//
// One input in eight drives a plain DataProcessHandler instead, whose
// process_data consumes complete lines by advancing offset only, as the
// buffer allows, and never moves its bytes: its model keeps the offset too,
// and the consumed front must be taken back for reading once the unread bytes
// reach the end of the storage, so that only unread bytes fill the buffer.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fuzz_common.h"
#include "host_log.h"
#include "internal/sys_calls.h"

namespace {

// What process_line does with a line, chosen by the input per line.
enum Decision : uint8_t { kNoTransaction, kStart, kStartAndFinishAtOnce };

Decision decide(uint8_t b) {
  switch (b % 8) {
    case 5:
    case 6:
      return kStart;
    case 7:
      return kStartAndFinishAtOnce;
    default:
      return kNoTransaction;
  }
}

struct Event {
  int kind;  // 0 line, 1 on_error, 2 on_closed
  std::string line;
  int value;
  bool operator==(const Event& o) const {
    return kind == o.kind && line == o.line && value == o.value;
  }
};

class Handler : public MessageLineHandler {
 public:
  Handler(int fd, Multiplexer* mux, unsigned long size, unsigned long max)
      : MessageLineHandler(fd, mux, size, max) {}
  bool process_line(const uint8_t* line, size_t len) override {
    CHECK(line >= buffer.data && line + len < buffer.data + buffer.capacity);
    CHECK(line[len] == '\n');
    Decision d = decisions.empty() ? kNoTransaction : decisions.front();
    if (!decisions.empty()) decisions.pop_front();
    events.push_back(Event{0, std::string(reinterpret_cast<const char*>(line), len), d});
    if (d == kStartAndFinishAtOnce) trans_finished();
    return d != kNoTransaction;
  }
  void on_closed() override { events.push_back(Event{2, "", fd}); }
  void on_error(int err) override { events.push_back(Event{1, "", err}); }

  std::deque<Decision> decisions;
  std::vector<Event> events;
};

int g_log_lines = 0;
void count_log_line(int, const char*, const char*, void*) {
  ++g_log_lines;
}

int g_read_errno = 0;
ssize_t failing_read(int, void*, size_t) {
  errno = g_read_errno;
  return -1;
}

struct Model {
  size_t capacity = 0;
  size_t max_line_len = 0;
  int dropped = 0;      // lines dropped
  std::string pending;  // unread bytes kept by the handler
  size_t offset = 0;    // where they begin in the storage
  std::string queued;   // bytes written to the socket and not read yet
  bool discarding = false;
  bool paused = false;      // trans_pending: the last line handed on started one
  bool pollin_off = false;  // POLLIN withdrawn until trans_finished()
  std::deque<Decision> decisions;
  std::vector<Event> events;

  void serve() {
    for (;;) {
      size_t lf = pending.find('\n');
      if (discarding) {
        if (lf == std::string::npos) {
          pending.clear();
          return;
        }
        pending.erase(0, lf + 1);
        discarding = false;
        continue;
      }
      if (lf == std::string::npos) break;
      if (lf > longest()) {
        pending.erase(0, lf + 1);
        ++dropped;
        continue;
      }
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      Decision d = decisions.empty() ? kNoTransaction : decisions.front();
      if (!decisions.empty()) decisions.pop_front();
      events.push_back(Event{0, line, d});
      if (d == kStart) {
        paused = true;
        pollin_off = true;
        break;
      }
      paused = false;
    }
    if (!paused && pending.size() > longest()) {
      discarding = true;
      pending.clear();
      ++dropped;
    }
  }
  size_t longest() const { return max_line_len < capacity - 1 ? max_line_len : capacity - 1; }
  void read() {
    // The read takes the room behind the unread bytes; the consumed front is
    // taken back only when there is none.
    if (capacity - offset - pending.size() == 0) offset = 0;
    size_t room = capacity - offset - pending.size();
    if (room == 0) {
      events.push_back(Event{1, "", ENOBUFS});
      return;
    }
    if (queued.empty()) return;  // EAGAIN: nothing happens
    size_t k = queued.size() < room ? queued.size() : room;
    pending += queued.substr(0, k);
    queued.erase(0, k);
    serve();
    offset = 0;  // after a read, what is left moves to the front
  }
  void trans_finished() {
    const size_t before = pending.size();
    paused = false;
    serve();
    // The lines served here are taken by advancing the offset.
    offset = pending.empty() ? 0 : offset + (before - pending.size());
    if (!paused) pollin_off = false;
  }
  bool in_transaction() const { return paused || pollin_off; }
};

}  // namespace

// The offset-consuming reader and its model.
class OffsetReader : public DataProcessHandler {
 public:
  OffsetReader(int fd, Multiplexer* mux, unsigned long size) : DataProcessHandler(fd, mux, size) {}
  int process_data(DataBuffer& buf) override {
    CHECK(&buf == &buffer);
    for (;;) {
      const void* lf = buf.length == 0 ? nullptr : memchr(buf.data + buf.offset, '\n', buf.length);
      if (lf == nullptr) break;
      const size_t n =
          static_cast<size_t>(static_cast<const uint8_t*>(lf) - (buf.data + buf.offset));
      lines.emplace_back(reinterpret_cast<const char*>(buf.data + buf.offset), n);
      buf.offset += n + 1;
      buf.length -= n + 1;
    }
    return 0;
  }
  void on_closed() override { events.push_back(Event{2, "", fd}); }
  // A buffer full of one unfinished line: drop it, by offset too.
  void on_error(int err) override {
    events.push_back(Event{1, "", err});
    buffer.offset += buffer.length;
    buffer.length = 0;
  }
  std::vector<std::string> lines;
  std::vector<Event> events;
};

struct OffsetModel {
  size_t capacity = 0;
  size_t offset = 0;
  std::string pending;
  std::string queued;
  std::vector<std::string> lines;
  std::vector<Event> events;

  // False when the buffer is full of unread bytes: no read, ENOBUFS.
  bool room_for_read() {
    if (offset + pending.size() >= capacity) offset = 0;  // the consumed front comes back
    if (pending.size() < capacity) return true;
    events.push_back(Event{1, "", ENOBUFS});
    offset += pending.size();
    pending.clear();
    return false;
  }
  void end_of_stream() {
    if (room_for_read()) events.push_back(Event{2, "", -1});
  }
  void read() {
    if (!room_for_read() || queued.empty()) return;
    const size_t room = capacity - offset - pending.size();
    const size_t k = queued.size() < room ? queued.size() : room;
    pending += queued.substr(0, k);
    queued.erase(0, k);
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, lf));
      pending.erase(0, lf + 1);
      offset += lf + 1;
    }
  }
};

void run_offset_reader(FuzzedDataProvider& fdp, int sk[2]) {
  const size_t capacity = fdp.ConsumeIntegralInRange<size_t>(1, 64);
  const uint8_t newline_rate = fdp.ConsumeIntegralInRange<uint8_t>(2, 40);
  Multiplexer mux;
  OffsetModel model;
  model.capacity = capacity;
  {
    OffsetReader h(sk[0], &mux, capacity);
    CHECK(mux.register_fd(&h, POLLIN) == 0);
    auto compare = [&] {
      CHECK(h.lines == model.lines);
      CHECK(h.events == model.events);
      CHECK(h.buffer.offset == model.offset);
      CHECK(h.buffer.length == model.pending.size());
      CHECK(model.pending.empty() || memcmp(h.buffer.data + h.buffer.offset, model.pending.data(),
                                            model.pending.size()) == 0);
    };
    int steps = 0;
    while (fdp.remaining_bytes() > 0 && steps++ < 200) {
      if (fdp.ConsumeIntegral<uint8_t>() % 2 == 0) {
        std::string chunk = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<size_t>(1, 96));
        for (char& c : chunk) {
          if (static_cast<uint8_t>(c) % newline_rate == 0) c = '\n';
        }
        if (chunk.empty()) continue;
        CHECK(write(sk[1], chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()));
        model.queued += chunk;
      } else {
        h.process(POLLIN);
        model.read();
      }
      compare();
    }
    // Everything written is read in a bounded number of passes.
    for (int guard = 0; guard < 100000 && !model.queued.empty(); ++guard) {
      h.process(POLLIN);
      model.read();
      compare();
    }
    CHECK(model.queued.empty());
    shutdown(sk[1], SHUT_WR);
    // One pass may still find the buffer full; the next reads the end.
    for (int i = 0; i < 2 && h.fd >= 0; ++i) {
      h.process(POLLIN);
      model.end_of_stream();
      CHECK(h.events == model.events);
    }
    CHECK(h.fd == -1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider fdp(input, size);
  if (fdp.ConsumeIntegral<uint8_t>() % 8 == 0) {
    int sk[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sk) != 0) abort();
    run_offset_reader(fdp, sk);
    CHECK(fcntl(sk[0], F_GETFD) == -1);  // the handler closed its end
    close(sk[1]);
    return 0;
  }
  tarvex_host_log_set_sink(count_log_line, nullptr);
  g_log_lines = 0;
  g_now = 1000 * kNs;  // and it stands still
  g_clock_fails = false;
  tarvex::sys::calls.clock_gettime = fake_clock;
  const size_t capacity = fdp.ConsumeIntegralInRange<size_t>(1, 300);
  const size_t max_line_len = fdp.ConsumeIntegralInRange<size_t>(0, 400);
  const uint8_t newline_rate = fdp.ConsumeIntegralInRange<uint8_t>(2, 40);

  int sk[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sk) != 0) abort();
  Multiplexer mux;
  Model model;
  model.capacity = capacity;
  model.max_line_len = max_line_len;
  std::string all_written;
  {
    Handler h(sk[0], &mux, capacity, max_line_len);
    CHECK(mux.register_fd(&h, POLLIN) == 0);

    auto compare = [&] {
      CHECK(h.events == model.events);
      // The clock stands still: only the first drop of the handler is logged.
      CHECK(g_log_lines == (model.dropped > 0 ? 1 : 0));
      CHECK(h.discarding == model.discarding);
      CHECK(h.trans_pending == model.paused);
      // trans_finished() serves the waiting lines by advancing the offset.
      CHECK(h.buffer.offset == model.offset);
      CHECK(h.buffer.length == model.pending.size());
      CHECK(model.pending.empty() || memcmp(h.buffer.data + h.buffer.offset, model.pending.data(),
                                            model.pending.size()) == 0);
      if (h.fd >= 0) {
        size_t i = mux.find_handler(&h);
        CHECK(i < mux.entries.size());
        CHECK(((mux.entries[i].events & POLLIN) != 0) == !model.pollin_off);
      }
    };
    auto pass = [&](bool stray) {
      size_t i = mux.find_handler(&h);
      bool polled = i < mux.entries.size() && (mux.entries[i].events & POLLIN) != 0;
      if (!polled && !stray) return;
      h.process(POLLIN);
      model.read();
    };

    int steps = 0;
    while (fdp.remaining_bytes() > 0 && steps++ < 200) {
      uint8_t op = fdp.ConsumeIntegral<uint8_t>();
      switch (op % 16) {
        default: {  // write a chunk
          std::string chunk = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<size_t>(1, 96));
          for (char& c : chunk) {
            if (static_cast<uint8_t>(c) % newline_rate == 0) c = '\n';
          }
          if (chunk.empty()) break;
          ssize_t n = write(sk[1], chunk.data(), chunk.size());
          CHECK(n == static_cast<ssize_t>(chunk.size()));
          model.queued += chunk;
          all_written += chunk;
          break;
        }
        case 8:
        case 9:
        case 10:
        case 11:  // the loop polls
          pass(false);
          break;
        case 12:  // decisions for the coming lines
        case 13: {
          uint8_t b = fdp.ConsumeIntegral<uint8_t>();
          h.decisions.push_back(decide(b));
          model.decisions.push_back(decide(b));
          break;
        }
        case 14:  // the daemon ends the transaction
          if (model.in_transaction()) {
            h.trans_finished();
            model.trans_finished();
          }
          break;
        case 15: {
          uint8_t b = fdp.ConsumeIntegral<uint8_t>();
          if (b < 32) {  // a stray call while paused
            pass(true);
          } else if (b < 64) {
            // A read that fails: interrupted (nothing happens) or an error
            // (on_error with it; nothing else changes). Needs free space, or
            // no read is made at all.
            g_read_errno = b < 48 ? EINTR : EIO;
            tarvex::sys::calls.read = failing_read;
            h.process(POLLIN);
            tarvex::sys::calls.read = tarvex::sys::kRealCalls.read;
            if (model.pending.size() >= model.capacity) {
              model.events.push_back(Event{1, "", ENOBUFS});
            } else if (g_read_errno == EIO) {
              model.events.push_back(Event{1, "", EIO});
            }
          }
          break;
        }
      }
      compare();
    }

    // Drain: end every transaction and read until the socket is empty, then
    // hang up and read the end of the stream.
    h.decisions.clear();
    model.decisions.clear();
    for (int guard = 0; guard < 100000 && (model.in_transaction() || !model.queued.empty());
         ++guard) {
      if (model.in_transaction()) {
        h.trans_finished();
        model.trans_finished();
      }
      pass(false);
      compare();
    }
    CHECK(model.queued.empty());
    shutdown(sk[1], SHUT_WR);
    h.process(POLLIN);
    model.events.push_back(Event{2, "", -1});
    compare();
    CHECK(h.fd == -1);
    CHECK(mux.find_handler(&h) == mux.entries.size());

    // Independent of chunking: what was handed on is the written stream's
    // lines, in order, and no line short enough was lost.
    std::vector<std::string> stream_lines;
    size_t start = 0;
    for (size_t i = 0; i < all_written.size(); ++i) {
      if (all_written[i] == '\n') {
        stream_lines.push_back(all_written.substr(start, i - start));
        start = i + 1;
      }
    }
    std::vector<std::string> handed_on;
    for (const Event& e : h.events) {
      if (e.kind == 0) handed_on.push_back(e.line);
    }
    std::vector<std::string> short_enough;
    // An unfinished last line too long to keep was dropped with its line too.
    int too_long = all_written.size() - start > model.longest() ? 1 : 0;
    for (const std::string& line : stream_lines) {
      if (line.size() <= max_line_len && line.size() < capacity) {
        short_enough.push_back(line);
      } else {
        ++too_long;
      }
    }
    CHECK(handed_on == short_enough);
    CHECK(g_log_lines == (too_long > 0 ? 1 : 0));
  }
  tarvex_host_log_set_sink(nullptr, nullptr);
  tarvex::sys::calls.clock_gettime = tarvex::sys::kRealCalls.clock_gettime;
  CHECK(fcntl(sk[0], F_GETFD) == -1);  // the handler closed its end
  close(sk[1]);
  return 0;
}
