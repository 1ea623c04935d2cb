// Lines: a stream of newline-terminated lines of L bytes (the newline
// included) through each engine's line reader. Each iteration writes 128 KiB
// of whole lines into a socket pair (not timed) and then runs the loop until
// every line has been handed on (timed, manual time). Each line's length is
// checked. Figures: lines/s and bytes/s.
//
// Readers: libtarvex's MessageLineHandler with a 64 KiB buffer; libevent's
// evbuffer_readln on a bufferevent; libuv's read callback scanning with memchr
// and carrying the unfinished tail; raw poll + read + memchr, 64 KiB buffer.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <poll.h>
#include <sys/socket.h>
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>
#include <unistd.h>
#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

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

template <typename Run>
void rounds(benchmark::State& state, Lines& lines, Run run) {
  for (auto _ : state) {
    if (!lines.feed()) {
      fail(state, "the socket did not take a whole chunk");
      return;
    }
    int64_t t0 = now_ns();
    run();
    int64_t t1 = now_ns();
    state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
    if (lines.error) return;
  }
}

void run_tarvex(benchmark::State& state, Lines& lines) {
  Multiplexer mux;
  LineReader reader(&lines, &mux);
  mux.register_fd(&reader, POLLIN);
  rounds(state, lines, [&] {
    mux.running = true;
    mux.run();
  });
  mux.unregister_fd(&reader);
  reader.fd = -1;
}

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

void run_libevent(benchmark::State& state, Lines& lines, bool poll) {
  event_base* base = new_event_base(poll);
  if (base == nullptr) {
    fail(state, "libevent backend not available");
    return;
  }
  EventReader reader{&lines, base};
  bufferevent* bev = bufferevent_socket_new(base, lines.pair.rd, 0);
  bufferevent_setcb(bev, on_bev_lines, nullptr, on_bev_broken, &reader);
  bufferevent_enable(bev, EV_READ);
  rounds(state, lines, [&] { event_base_dispatch(base); });
  bufferevent_free(bev);
  event_base_free(base);
}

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

void run_libuv(benchmark::State& state, Lines& lines) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::unique_ptr<UvReader> reader(new UvReader);
  reader->lines = &lines;
  uv_pipe_init(&loop, &reader->pipe, 0);
  uv_pipe_open(&reader->pipe, lines.pair.rd);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&reader->pipe), on_uv_alloc, on_uv_read);
  rounds(state, lines, [&] { uv_run(&loop, UV_RUN_DEFAULT); });
  uv_close(reinterpret_cast<uv_handle_t*>(&reader->pipe), nullptr);  // closes the descriptor
  uv_run(&loop, UV_RUN_DEFAULT);
  lines.pair.rd = -1;
  uv_loop_close(&loop);
}

// --- The floor.
void run_raw(benchmark::State& state, Lines& lines) {
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  size_t tail = 0;
  pollfd pfd{lines.pair.rd, POLLIN, 0};
  rounds(state, lines, [&] {
    while (!lines.stop) {
      if (poll(&pfd, 1, -1) < 1) continue;
      ssize_t n = ::read(pfd.fd, buf.get() + tail, kBuffer - tail);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        lines.error = lines.stop = true;
        break;
      }
      tail = lines.scan(buf.get(), tail + static_cast<size_t>(n));
    }
  });
}

void line_bench(benchmark::State& state, Engine engine, size_t line_len) {
  Lines lines;
  std::vector<Pair> pairs;
  if (!make_pairs(pairs, 1, true)) {
    fail(state, "socketpair failed");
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
  switch (engine) {
    case Engine::kTarvex:
      run_tarvex(state, lines);
      break;
    case Engine::kEventPoll:
      run_libevent(state, lines, true);
      break;
    case Engine::kEventEpoll:
      run_libevent(state, lines, false);
      break;
    case Engine::kUv:
      run_libuv(state, lines);
      break;
    case Engine::kRaw:
      run_raw(state, lines);
      break;
  }
  if (lines.error) fail(state, "a line was lost, cut or broken");
  char probe;
  if (lines.pair.rd >= 0 && ::read(lines.pair.rd, &probe, 1) != -1) {
    fail(state, "bytes were left unread");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.per_round));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines.chunk.size()));
  pairs[0] = lines.pair;
  close_pairs(pairs);
}

}  // namespace

void register_lines() {
  for (size_t len : {16, 80, 1024}) {
    for (Engine e : all_engines()) {
      std::string name = std::string("lines/") + engine_name(e) + "/len:" + std::to_string(len);
      auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                             [=](benchmark::State& st) { line_bench(st, e, len); });
      b->UseManualTime()->Unit(benchmark::kMicrosecond);
      if (options().tiny) b->Iterations(2);
      if (options().iterations) b->Iterations(options().iterations);
    }
  }
}

}  // namespace bench
