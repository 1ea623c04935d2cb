// SPDX-License-Identifier: Apache-2.0
// Lines: a stream of newline-terminated lines of L bytes (the newline
// included) through each engine's line reader. Each iteration writes 128 KiB
// of whole lines into a socket pair (not timed) and then runs the loop until
// every line has been handed on (timed, manual time). Each line's length is
// checked. Figures: lines/s and bytes/s.
//
// Readers: libtarvex's MessageLineHandler with a 64 KiB buffer; libevent's
// evbuffer_readln on a bufferevent; libuv's read callback scanning with memchr
// and carrying the unfinished tail; raw poll + read + memchr, 64 KiB buffer.
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "looper_engines.h"

namespace bench {
namespace {

constexpr size_t kChunk = 128 * 1024;  // bytes written per iteration, rounded to whole lines
constexpr size_t kBuffer = 64 * 1024;  // the reader's buffer
constexpr size_t kMaxLine = 4096;

struct Lines {
  Pair pair;
  size_t line_len = 0;  // with the newline
  std::vector<char> chunk;
  size_t per_round = 0;
  size_t seen = 0;
  bool stop = false;
  bool error = false;

  bool feed() {
    seen = 0;
    stop = false;
    ssize_t n = ::write(pair.wr, chunk.data(), chunk.size());
    return n == static_cast<ssize_t>(chunk.size());
  }

  // One complete line without its newline: the daemon's protocol code.
  void consume(const void* p, size_t len) {
    if (len != line_len - 1 || static_cast<const char*>(p)[0] != 'L') error = true;
    if (++seen == per_round) stop = true;
  }
  // The same as a function of its own. A daemon's protocol code is not inlined
  // into the loop that finds the lines, so every engine makes one call per
  // line: tarvex its virtual process_line, the others this one.
  __attribute__((noinline)) void line(const void* p, size_t len) { consume(p, len); }

  // Hands on the complete lines of [data, data+n); returns the unfinished
  // tail's length, which the caller keeps at the start of its buffer.
  size_t scan(char* data, size_t n) {
    char* p = data;
    char* end = data + n;
    while (p < end) {
      char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) break;
      line(p, static_cast<size_t>(nl - p));
      p = nl + 1;
    }
    size_t tail = static_cast<size_t>(end - p);
    if (tail != 0 && p != data) std::memmove(data, p, tail);
    return tail;
  }
};

// Every engine's round: 128 KiB of lines are written into the pair (not
// timed), then the loop runs until every line has been handed on.
class LineRound : public Round {
 public:
  explicit LineRound(size_t line_len) {
    std::vector<Pair> pairs;
    if (!make_pairs(pairs, 1, true)) {
      error = "socketpair failed";
      return;
    }
    lines.pair = pairs[0];
    int sndbuf = 1 << 20;
    setsockopt(lines.pair.wr, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    lines.line_len = line_len;
    lines.per_round = kChunk / line_len;
    lines.chunk.assign(lines.per_round * line_len, 'x');
    for (size_t i = 0; i < lines.per_round; ++i) {
      lines.chunk[i * line_len] = 'L';
      lines.chunk[i * line_len + line_len - 1] = '\n';
    }
    units = static_cast<double>(lines.per_round);
    bytes = static_cast<double>(lines.chunk.size());
  }
  ~LineRound() override {
    std::vector<Pair> pairs = {lines.pair};
    close_pairs(pairs);
  }

  int64_t run() override {
    if (!lines.feed()) {
      error = "the socket did not take a whole chunk";
      return 0;
    }
    int64_t t0 = now_ns();
    loop();
    int64_t t1 = now_ns();
    if (lines.error) error = "a line was lost, cut or broken";
    return t1 - t0;
  }
  void finish() override {
    char probe;
    if (lines.pair.rd >= 0 && ::read(lines.pair.rd, &probe, 1) != -1) {
      error = "bytes were left unread";
    }
  }

 protected:
  virtual void loop() = 0;
  Lines lines;
};

// --- libtarvex.
class LineReader : public MessageLineHandler {
 public:
  LineReader(Lines* lines, Multiplexer* mux)
      : MessageLineHandler(lines->pair.rd, mux, kBuffer, kMaxLine), lines_(lines) {}
  bool process_line(const uint8_t* line, size_t len) override {
    lines_->consume(line, len);
    if (lines_->stop) multiplexer->running = false;
    return false;
  }
  void on_closed() override { broken(); }
  void on_error(int) override { broken(); }

 private:
  void broken() {
    lines_->error = lines_->stop = true;
    multiplexer->running = false;
  }
  Lines* lines_;
};

class TarvexLines : public LineRound {
 public:
  explicit TarvexLines(size_t line_len) : LineRound(line_len), reader_(&lines, &mux_) {
    mux_.register_fd(&reader_, POLLIN);
  }
  ~TarvexLines() override {
    mux_.unregister_fd(&reader_);
    reader_.fd = -1;
  }

 private:
  void loop() override {
    mux_.running = true;
    mux_.run();
  }
  Multiplexer mux_;
  LineReader reader_;
};

// --- libevent.
struct EventReader {
  Lines* lines;
  event_base* base;
};

void on_bev_lines(bufferevent* bev, void* arg) {
  EventReader* r = static_cast<EventReader*>(arg);
  evbuffer* input = bufferevent_get_input(bev);
  size_t len;
  while (char* line = evbuffer_readln(input, &len, EVBUFFER_EOL_LF)) {
    r->lines->line(line, len);
    std::free(line);
  }
  if (r->lines->stop) event_base_loopbreak(r->base);
}

void on_bev_broken(bufferevent*, short, void* arg) {
  EventReader* r = static_cast<EventReader*>(arg);
  r->lines->error = true;
  event_base_loopbreak(r->base);
}

class EventLines : public LineRound {
 public:
  EventLines(size_t line_len, bool poll) : LineRound(line_len) {
    if (!error.empty()) return;
    base_ = new_event_base(poll);
    if (base_ == nullptr) {
      error = "libevent backend not available";
      return;
    }
    reader_ = EventReader{&lines, base_};
    bev_ = bufferevent_socket_new(base_, lines.pair.rd, 0);
    bufferevent_setcb(bev_, on_bev_lines, nullptr, on_bev_broken, &reader_);
    bufferevent_enable(bev_, EV_READ);
  }
  ~EventLines() override {
    if (bev_ != nullptr) bufferevent_free(bev_);
    if (base_ != nullptr) event_base_free(base_);
  }

 private:
  void loop() override { event_base_dispatch(base_); }
  event_base* base_ = nullptr;
  bufferevent* bev_ = nullptr;
  EventReader reader_{};
};

// --- libuv.
struct UvReader {
  uv_pipe_t pipe;
  Lines* lines;
  size_t tail = 0;
  char buf[kBuffer];
};

void on_uv_alloc(uv_handle_t* handle, size_t, uv_buf_t* out) {
  UvReader* r = reinterpret_cast<UvReader*>(handle);
  *out = uv_buf_init(r->buf + r->tail, static_cast<unsigned>(sizeof r->buf - r->tail));
}

void on_uv_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  UvReader* r = reinterpret_cast<UvReader*>(stream);
  if (nread < 0) {
    r->lines->error = r->lines->stop = true;
  } else if (nread > 0) {
    r->tail = r->lines->scan(r->buf, r->tail + static_cast<size_t>(nread));
  }
  if (r->lines->stop) uv_stop(stream->loop);
}

class UvLines : public LineRound {
 public:
  explicit UvLines(size_t line_len) : LineRound(line_len), reader_(new UvReader) {
    uv_loop_init(&loop_);
    if (!error.empty()) return;
    reader_->lines = &lines;
    uv_pipe_init(&loop_, &reader_->pipe, 0);
    uv_pipe_open(&reader_->pipe, lines.pair.rd);
    uv_read_start(reinterpret_cast<uv_stream_t*>(&reader_->pipe), on_uv_alloc, on_uv_read);
    open_ = true;
  }
  ~UvLines() override {
    if (open_) {
      uv_close(reinterpret_cast<uv_handle_t*>(&reader_->pipe), nullptr);  // closes the descriptor
      lines.pair.rd = -1;
    }
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }

 private:
  void loop() override { uv_run(&loop_, UV_RUN_DEFAULT); }
  uv_loop_t loop_;
  std::unique_ptr<UvReader> reader_;
  bool open_ = false;
};

// --- The floor.
class RawLines : public LineRound {
 public:
  explicit RawLines(size_t line_len) : LineRound(line_len), buf_(new char[kBuffer]) {}

 private:
  void loop() override {
    pollfd pfd{lines.pair.rd, POLLIN, 0};
    while (!lines.stop) {
      if (poll(&pfd, 1, -1) < 1) continue;
      ssize_t n = ::read(pfd.fd, buf_.get() + tail_, kBuffer - tail_);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        lines.error = lines.stop = true;
        break;
      }
      tail_ = lines.scan(buf_.get(), tail_ + static_cast<size_t>(n));
    }
  }
  std::unique_ptr<char[]> buf_;
  size_t tail_ = 0;
};

// --- Android's Looper: addFd with a callback that reads into 64 KiB and
// scans as the raw loop does; pollOnce.
class LooperLines : public LineRound {
 public:
  LooperLines(size_t line_len, std::unique_ptr<LooperLoop> looper)
      : LineRound(line_len), looper_(std::move(looper)), buf_(new char[kBuffer]) {
    if (lines.pair.rd >= 0) looper_->add_input(lines.pair.rd, on_input, this);
  }

 private:
  static void on_input(void* arg) {
    auto* self = static_cast<LooperLines*>(arg);
    Lines& l = self->lines;
    if (l.stop) return;
    ssize_t n = ::read(l.pair.rd, self->buf_.get() + self->tail_, kBuffer - self->tail_);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) return;
      l.error = l.stop = true;
      return;
    }
    self->tail_ = l.scan(self->buf_.get(), self->tail_ + static_cast<size_t>(n));
  }
  void loop() override {
    while (!lines.stop) looper_->poll_once(-1);
  }
  std::unique_ptr<LooperLoop> looper_;
  std::unique_ptr<char[]> buf_;
  size_t tail_ = 0;
};

std::unique_ptr<Round> make_looper_lines(size_t len) {
  std::unique_ptr<LooperLoop> looper = LooperLoop::make();
  if (looper == nullptr) return nullptr;
  return std::unique_ptr<Round>(new LooperLines(len, std::move(looper)));
}

}  // namespace

void register_lines() {
  for (size_t len : {16, 80, 1024}) {
    register_workload(WorkloadSetup{
        "lines", "len:" + std::to_string(len),
        [len](Engine e) {
          if (e == Engine::kLooper) return make_looper_lines(len);
          return make_engine_round<TarvexLines, EventLines, UvLines, RawLines>(e, len);
        },
        0, len == 16, true});
  }
}

}  // namespace bench
