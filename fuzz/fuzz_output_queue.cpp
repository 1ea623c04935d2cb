// SPDX-License-Identifier: Apache-2.0
// Drives an OutputQueue, and a LineConnection built on it, against a peer
// whose behaviour comes from the input, through the system-call seam: each
// send takes as many bytes as the peer has made room for (a partial write),
// none (EAGAIN), fails with EINTR, or fails for good once the peer has hung up
// (EPIPE, ECONNRESET); reads hand over the request bytes the peer sent in
// chunks the input chooses, the end of its input, or an error. The harness
// plays the level-triggered loop: it reports only the bits the loop's mask
// holds and that the peer's state makes ready (POLLHUP and POLLERR always),
// then runs the due timers.
//
// Compared with a model after every step:
//  - the bytes the peer received are exactly a prefix of the bytes send()
//    took, in order; none is lost (taken = received + queued) and none is
//    duplicated; after the end, nothing more is received; bytes handed over
//    with send_external are released exactly once (refused ones never) and
//    never read after that (they are poisoned when released);
//  - POLLOUT is asked for exactly while bytes are queued;
//  - the high-water hook comes once per crossing of the mark, the low-water
//    hook once per drain to the low mark; the end is reported exactly once,
//    with 0 only after close-when-flushed and an empty queue, ECONNABORTED
//    after abort, else the peer's error;
//  - for the line connection: requests are served in the order sent, none
//    while a transaction is pending or the output is above high water, so
//    the queue never holds more than the mark plus one reply; every reply
//    reaches the peer in order; a hang-up is reported even while paused;
//  - no busy loop: a pass that changes nothing is not repeated more than a few
//    times while the peer does nothing.
#include <tarvex/fd_handler.h>
#include <tarvex/line_connection.h>
#include <tarvex/multiplexer.h>
#include <tarvex/output_queue.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "internal/sys_calls.h"

namespace {

// The fake peer behind the seam.
struct Peer {
  size_t room = 0;         // bytes the next sends may take
  std::string received;    // bytes taken by sends, in order
  std::string incoming;    // bytes the peer sent and the library has not read
  bool wrote_eof = false;  // the peer shut down its writing side
  bool gone = false;       // the peer hung up
  int gone_err = EPIPE;    // what a send returns once gone
  int read_err = 0;        // the next read fails with this, once
  bool eintr = false;      // the next send fails with EINTR, once
  int sends = 0;
  int reads = 0;
};
Peer* g_peer = nullptr;

ssize_t fake_send(int, const void* data, size_t len, int flags) {
  CHECK((flags & MSG_NOSIGNAL) != 0);
  CHECK((flags & MSG_DONTWAIT) != 0);
  Peer& p = *g_peer;
  ++p.sends;
  if (p.eintr) {
    p.eintr = false;
    errno = EINTR;
    return -1;
  }
  if (p.gone) {
    errno = p.gone_err;
    return -1;
  }
  if (p.room == 0) {
    errno = EAGAIN;
    return -1;
  }
  size_t k = len < p.room ? len : p.room;
  p.received.append(static_cast<const char*>(data), k);
  p.room -= k;
  return static_cast<ssize_t>(k);
}

ssize_t fake_read(int, void* buf, size_t len) {
  Peer& p = *g_peer;
  ++p.reads;
  CHECK(len > 0);
  if (p.read_err != 0) {
    errno = p.read_err;
    p.read_err = 0;
    return -1;
  }
  if (p.incoming.empty()) {
    if (p.wrote_eof || p.gone) return 0;
    errno = EAGAIN;
    return -1;
  }
  size_t k = len < p.incoming.size() ? len : p.incoming.size();
  memcpy(buf, p.incoming.data(), k);
  p.incoming.erase(0, k);
  return static_cast<ssize_t>(k);
}

int mask_of(Multiplexer& mux, FdHandler* h) {
  size_t i = mux.find_handler(h);
  return i == mux.entries.size() ? -1 : mux.entries[i].events;
}

// The events a level-triggered poll would report for `mask`.
int ready_events(const Peer& p, int mask) {
  if (mask <= 0) return 0;
  int ev = 0;
  if ((mask & POLLIN) && (!p.incoming.empty() || p.wrote_eof || p.gone || p.read_err)) ev |= POLLIN;
  if ((mask & POLLOUT) && (p.room > 0 || p.gone)) ev |= POLLOUT;
  if ((mask & POLLRDHUP) && (p.wrote_eof || p.gone)) ev |= POLLRDHUP;
  if (p.gone) ev |= POLLHUP;
  return ev;
}

// ---- the plain queue ----------------------------------------------------

class QueueOwner : public FdHandler, public OutputQueue::Listener {
 public:
  QueueOwner(int fd, Multiplexer* m, size_t high, size_t low)
      : FdHandler(fd, m), out(this, this, high, low) {}
  void process(int events) override { out.process(events); }
  void on_high_water(OutputQueue& q) override {
    CHECK(q.queued() >= q.high_water());
    ++highs;
  }
  void on_low_water(OutputQueue& q) override {
    CHECK(q.queued() <= q.low_water());
    ++lows;
  }
  void on_output_closed(OutputQueue&, int err) override { ends.push_back(err); }
  OutputQueue out;
  int highs = 0;
  int lows = 0;
  std::vector<int> ends;
};

void run_queue(FuzzedDataProvider& fdp, int fd) {
  Peer peer;
  g_peer = &peer;
  Multiplexer mux;
  const size_t high = fdp.ConsumeIntegralInRange<size_t>(0, 5000);
  const size_t low = fdp.ConsumeIntegralInRange<size_t>(0, 5000);
  auto owner = std::make_unique<QueueOwner>(fd, &mux, high, low);
  QueueOwner& q = *owner;
  CHECK(mux.register_fd(&q, 0) == 0);
  // Bytes handed over with send_external, poisoned once released: the queue
  // must not read them afterwards (the peer would receive the poison).
  struct Piece {
    std::string bytes;
    int released = 0;
    bool accepted = false;
  };
  std::vector<std::unique_ptr<Piece>> pieces;
  auto release = +[](void* p) {
    Piece* piece = static_cast<Piece*>(p);
    ++piece->released;
    memset(&piece->bytes[0], 0xEE, piece->bytes.size());
  };

  std::string taken;  // every byte send() accepted
  bool closing = false;
  int want_err = -1;  // the end the model expects, -1 while none is due
  bool above = false;
  int highs = 0, lows = 0;
  int idle = 0;
  std::string pattern;
  for (int i = 0; i < 9000; ++i) pattern += static_cast<char>(i * 37 + i / 256);
  size_t next = 0;

  auto check = [&] {
    CHECK(taken.compare(0, peer.received.size(), peer.received) == 0);
    if (q.ends.empty()) {
      CHECK(taken.size() == peer.received.size() + q.out.queued());
      CHECK(((mask_of(mux, &q) & POLLOUT) != 0) == (q.out.queued() > 0));
    } else {
      CHECK(q.out.queued() == 0);
      CHECK((mask_of(mux, &q) & POLLOUT) == 0);
    }
    CHECK(q.ends.size() <= 1);
    CHECK(q.highs == highs);
    CHECK(q.lows == lows);
    CHECK(q.out.above_high_water() == above);
  };

  // A pass of the loop, and what the model expects of it.
  auto pass = [&] {
    const int ev = ready_events(peer, mask_of(mux, &q));
    const size_t before = peer.received.size();
    const size_t ends_before = q.ends.size();
    const size_t queued_before = q.out.queued();
    if (ev != 0) q.out.process(ev);
    mux.timers.run();
    if (ends_before == 0) {
      if (want_err >= 0 || (closing && q.out.queued() == 0) ||
          (peer.gone && queued_before > 0 && ev != 0)) {
        CHECK(q.ends.size() == 1);  // a due end is reported in this pass
      }
      if (q.ends.size() == 1) {
        int want = want_err >= 0 ? want_err : peer.gone ? peer.gone_err : 0;
        CHECK(q.ends[0] == want);
        if (want == 0) CHECK(closing && peer.received == taken);
        taken.resize(peer.received.size());
        above = false;
      } else if (ev != 0 && above && q.out.queued() <= q.out.low_water()) {
        above = false;
        ++lows;
      }
    }
    const bool changed = peer.received.size() != before || q.ends.size() != ends_before;
    idle = (ev != 0 && !changed) ? idle + 1 : 0;
    CHECK(idle < 4);  // a ready descriptor that makes no progress
  };

  int steps = 0;
  while (fdp.remaining_bytes() > 0 && steps++ < 300) {
    const uint8_t op = fdp.ConsumeIntegral<uint8_t>();
    if (op % 10 < 6) idle = 0;  // the peer or the owner did something
    switch (op % 10) {
      case 0:
      case 1:
      case 2: {  // the owner sends
        const bool external = fdp.ConsumeBool();
        size_t len = fdp.ConsumeIntegralInRange<size_t>(0, external ? 8000 : 3000);
        std::string bytes = pattern.substr(next % 1000, len);
        next += 7;
        const size_t before = peer.received.size();
        const bool was_over = !q.ends.empty() || closing || want_err >= 0;
        CHECK(q.out.closed() ==
              (!q.ends.empty() || want_err >= 0 || (closing && q.out.queued() == 0)));
        bool ok;
        if (external) {
          pieces.push_back(std::make_unique<Piece>());
          Piece* piece = pieces.back().get();
          piece->bytes = bytes.empty() ? std::string(1, 'x') : bytes;
          ok = q.out.send_external(piece->bytes.data(), bytes.size(), release, piece);
          piece->accepted = ok;
          if (!ok) CHECK(piece->released == 0);
        } else {
          ok = q.out.send(bytes.data(), bytes.size());
        }
        if (was_over) {
          CHECK(!ok);
          CHECK(peer.received.size() == before);
        } else if (!ok) {
          // Refused only when this write found the peer gone; the end follows.
          CHECK(peer.gone && q.out.queued() == 0 && before == peer.received.size());
          want_err = peer.gone_err;
          above = false;
          taken.resize(peer.received.size());
        } else {
          taken += bytes;
          if (high != 0 && !above && !bytes.empty() &&
              q.out.queued() >= high) {  // a send of nothing reaches no mark
            above = true;
            ++highs;
          }
        }
        break;
      }
      case 3:  // the peer reads some
        peer.room += fdp.ConsumeIntegralInRange<size_t>(0, 4000);
        break;
      case 4:
        if (fdp.ConsumeBool()) {
          peer.eintr = true;
        } else if (fdp.ConsumeIntegralInRange<int>(0, 3) == 0) {
          peer.gone = true;
          peer.gone_err = fdp.ConsumeBool() ? EPIPE : ECONNRESET;
        }
        break;
      case 5:
        if (fdp.ConsumeIntegralInRange<int>(0, 3) == 0 && q.ends.empty() && want_err < 0) {
          if (fdp.ConsumeBool()) {
            if (q.out.queued() == 0) want_err = 0;  // reported from the loop at once
            q.out.close_when_flushed();
            closing = true;
          } else {
            q.out.abort();
            want_err = ECONNABORTED;
            taken.resize(peer.received.size());
            above = false;
          }
        }
        break;
      default:
        pass();
        break;
    }
    check();
  }
  // The peer finally reads everything: everything taken arrives.
  for (int i = 0; i < 8 && q.ends.empty(); ++i) {
    peer.room += 1 << 20;
    idle = 0;
    pass();
    check();
  }
  check();
  if (q.ends.empty() && !peer.gone) {
    CHECK(peer.received == taken);
  }
  owner.reset();
  // Every piece taken is released exactly once (the destructor releases what
  // still waits); a refused one never.
  for (const auto& piece : pieces) CHECK(piece->released == (piece->accepted ? 1 : 0));
  g_peer = nullptr;
}

// ---- the line connection ------------------------------------------------

class Service : public LineConnection {
 public:
  Service(int fd, Multiplexer* m, size_t high, size_t low)
      : LineConnection(fd, m, 64, 40, high, low) {}
  bool on_request(const uint8_t* line, size_t len) override {
    CHECK(!pending);
    CHECK(!output().above_high_water());
    served.emplace_back(reinterpret_cast<const char*>(line), len);
    size_t n = served.size() - 1;
    size_t size = n < sizes.size() ? sizes[n] : 10;
    std::string r = reply_for(n, size);
    if (reply(r.data(), r.size())) replied += r;
    max_queued = output().queued() > max_queued ? output().queued() : max_queued;
    pending = n < starts.size() && starts[n];
    return pending;
  }
  void on_disconnect(int err) override {
    CHECK(fd == -1);
    ends.push_back(err);
  }
  static std::string reply_for(size_t n, size_t size) {
    std::string r(size, static_cast<char>('A' + n % 26));
    r += '\n';
    return r;
  }
  std::vector<std::string> served;
  std::vector<size_t> sizes;
  std::vector<bool> starts;
  std::string replied;  // replies the service queued successfully
  size_t max_queued = 0;
  bool pending = false;
  std::vector<int> ends;
};

void run_lines(FuzzedDataProvider& fdp, int fd) {
  Peer peer;
  g_peer = &peer;
  Multiplexer mux;
  const size_t high = fdp.ConsumeIntegralInRange<size_t>(1, 6000);
  const size_t low = fdp.ConsumeIntegralInRange<size_t>(0, high);
  Service s(fd, &mux, high, low);
  CHECK(s.start() == 0);
  std::vector<std::string> lines;  // the requests the peer sent
  size_t max_reply = 11;
  int idle = 0;
  bool closing = false;

  auto check = [&] {
    CHECK(s.ends.size() <= 1);
    CHECK(s.served.size() <= lines.size());
    for (size_t i = 0; i < s.served.size(); ++i) CHECK(s.served[i] == lines[i]);
    CHECK(s.replied.compare(0, peer.received.size(), peer.received) == 0);
    if (s.ends.empty()) {
      CHECK(s.replied.size() == peer.received.size() + s.output().queued());
    }
    // The mark, the reply that passed it and the end of one transaction.
    CHECK(s.max_queued <= high + max_reply + 5);
  };

  // The daemon ends its transaction with a reply.
  auto finish = [&] {
    if (!s.pending) return;
    s.pending = false;
    std::string r = "done\n";
    if (s.reply(r.data(), r.size())) s.replied += r;
    s.trans_finished();
  };

  int steps = 0;
  while (fdp.remaining_bytes() > 0 && steps++ < 300) {
    const uint8_t op = fdp.ConsumeIntegral<uint8_t>();
    if (op % 10 < 6) idle = 0;  // the peer or the owner did something
    switch (op % 10) {
      case 0:
      case 1: {  // the peer sends requests, in pieces
        if (peer.wrote_eof || peer.gone) break;
        int count = fdp.ConsumeIntegralInRange<int>(1, 4);
        for (int i = 0; i < count; ++i) {
          std::string line = "req" + std::to_string(lines.size());
          size_t size = fdp.ConsumeIntegralInRange<size_t>(0, 2500);
          if (size + 1 > max_reply) max_reply = size + 1;
          s.sizes.push_back(size);
          s.starts.push_back(fdp.ConsumeIntegralInRange<int>(0, 3) == 0);
          lines.push_back(line);
          peer.incoming += line + "\n";
        }
        break;
      }
      case 2:
        peer.room += fdp.ConsumeIntegralInRange<size_t>(0, 5000);
        break;
      case 3: {
        int what = fdp.ConsumeIntegralInRange<int>(0, 7);
        if (what == 0) peer.wrote_eof = true;
        if (what == 1) {
          peer.gone = true;
          peer.gone_err = fdp.ConsumeBool() ? EPIPE : ECONNRESET;
        }
        if (what == 2) peer.eintr = true;
        if (what == 3) peer.read_err = fdp.ConsumeBool() ? EINTR : EAGAIN;
        if (what == 4 && fdp.ConsumeIntegralInRange<int>(0, 3) == 0) peer.read_err = ECONNRESET;
        break;
      }
      case 4:
        finish();
        break;
      case 5:
        if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) {
          s.close_when_flushed();
          closing = true;
        }
        break;
      default: {  // a pass of the loop
        const int ev = ready_events(peer, mask_of(mux, &s));
        const size_t got = peer.received.size(), served = s.served.size();
        const size_t ends = s.ends.size(), in = peer.incoming.size();
        const int mask = mask_of(mux, &s);
        // A peer that hangs up (without shutting down its writing side first)
        // is reported in the next pass, whether the requests are paused or
        // not, once what it sent before has been read.
        const bool hang_up_due = peer.gone && !peer.wrote_eof && peer.read_err == 0 &&
                                 (peer.incoming.empty() || s.reading_paused());
        if (ev != 0) s.process(ev);
        mux.timers.run();
        if (hang_up_due && ends == 0) CHECK(s.ends.size() == 1);
        const bool changed = got != peer.received.size() || served != s.served.size() ||
                             ends != s.ends.size() || in != peer.incoming.size() ||
                             mask != mask_of(mux, &s);
        idle = (ev != 0 && !changed) ? idle + 1 : 0;
        CHECK(idle < 4);
        break;
      }
    }
    check();
  }
  // The daemon finishes, the peer reads everything: every reply arrives.
  for (int i = 0; i < 5000 && s.ends.empty(); ++i) {
    if (s.served.size() == lines.size() && s.output().queued() == 0 && !s.pending) break;
    finish();
    peer.room += 1 << 20;
    const int ev = ready_events(peer, mask_of(mux, &s));
    if (ev != 0) s.process(ev);
    mux.timers.run();
    check();
  }
  if (s.ends.empty() && !peer.gone) CHECK(peer.received == s.replied);
  if (!closing && !peer.gone && (s.ends.empty() || s.ends[0] == 0)) {
    CHECK(s.served.size() == lines.size());  // every request was served
  }
  if (!s.ends.empty() && s.ends[0] == 0) {
    CHECK(peer.received == s.replied);  // a clean end wrote every reply
  }
  g_peer = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider fdp(input, size);
  int sk[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sk) != 0) abort();
  tarvex::sys::calls.send = fake_send;
  tarvex::sys::calls.read = fake_read;
  // The handler owns and closes sk[0]; the fakes stand in for its traffic.
  if (fdp.ConsumeBool()) {
    run_queue(fdp, sk[0]);
  } else {
    run_lines(fdp, sk[0]);
  }
  tarvex::sys::calls = tarvex::sys::kRealCalls;
  close(sk[1]);
  return 0;
}
