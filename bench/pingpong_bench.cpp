// Ping-pong: P socket pairs, both ends served by the same loop. The first end
// of each pair sends one 64-byte message; each end writes back whatever it
// reads, until the first end has received the message back T times. The figure
// is bytes round-tripped per second (64 bytes per round trip).
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <poll.h>
#include <tarvex/data_process_handler.h>
#include <tarvex/multiplexer.h>
#include <unistd.h>
#include <uv.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

namespace bench {
namespace {

constexpr size_t kMessage = 64;

struct PingPong {
  std::vector<Pair> pairs;
  long trips = 0;                // round trips per pair and iteration
  std::vector<size_t> received;  // bytes back at the first end of each pair
  size_t done = 0;               // pairs that have finished this iteration
  bool stop = false;
  bool error = false;
  char message[kMessage];

  void begin() {
    received.assign(pairs.size(), 0);
    done = 0;
    stop = false;
    for (const Pair& p : pairs) {
      if (::write(p.rd, message, kMessage) != static_cast<ssize_t>(kMessage)) error = true;
    }
  }

  // `n` bytes arrived at an end of pair `idx`. True when they are to be
  // echoed; false when that pair's last round trip is complete.
  bool arrived(size_t idx, bool first_end, size_t n) {
    if (!first_end) return true;
    received[idx] += n;
    if (received[idx] < kMessage * static_cast<size_t>(trips)) return true;
    if (received[idx] > kMessage * static_cast<size_t>(trips)) error = true;
    if (++done == pairs.size()) stop = true;
    return false;
  }
};

// --- libtarvex: a DataProcessHandler per end, echoing with FdHandler::write.
class EchoHandler : public DataProcessHandler {
 public:
  EchoHandler(PingPong* pp, size_t idx, bool first_end, int fd, Multiplexer* mux)
      : DataProcessHandler(fd, mux, 4096), pp_(pp), idx_(idx), first_(first_end) {}

  int process_data(DataBuffer& buf) override {
    if (pp_->arrived(idx_, first_, buf.length)) {
      if (write(buf) != static_cast<ssize_t>(buf.length)) pp_->error = true;
    }
    buf.offset = 0;
    buf.length = 0;
    if (pp_->stop) multiplexer->running = false;
    return 0;
  }
  void on_closed() override { broken(); }
  void on_error(int) override { broken(); }

 private:
  void broken() {
    pp_->error = pp_->stop = true;
    multiplexer->running = false;
  }
  PingPong* pp_;
  size_t idx_;
  bool first_;
};

void run_tarvex(benchmark::State& state, PingPong& pp) {
  Multiplexer mux;
  std::vector<std::unique_ptr<EchoHandler>> handlers;
  for (size_t i = 0; i < pp.pairs.size(); ++i) {
    handlers.emplace_back(new EchoHandler(&pp, i, true, pp.pairs[i].rd, &mux));
    mux.register_fd(handlers.back().get(), POLLIN);
    handlers.emplace_back(new EchoHandler(&pp, i, false, pp.pairs[i].wr, &mux));
    mux.register_fd(handlers.back().get(), POLLIN);
  }
  for (auto _ : state) {
    pp.begin();
    mux.running = true;
    mux.run();
    if (pp.error) break;
  }
  for (auto& h : handlers) {
    mux.unregister_fd(h.get());
    h->fd = -1;
  }
}

// --- libevent: a bufferevent per end; the echo moves the input buffer to the
// output buffer without copying.
struct EventEnd {
  PingPong* pp;
  size_t idx;
  bool first;
  event_base* base;
};

void on_bev_read(bufferevent* bev, void* arg) {
  EventEnd* end = static_cast<EventEnd*>(arg);
  evbuffer* input = bufferevent_get_input(bev);
  size_t n = evbuffer_get_length(input);
  if (end->pp->arrived(end->idx, end->first, n)) {
    bufferevent_write_buffer(bev, input);
  } else {
    evbuffer_drain(input, n);
  }
  if (end->pp->stop) event_base_loopbreak(end->base);
}

void on_bev_event(bufferevent*, short, void* arg) {
  EventEnd* end = static_cast<EventEnd*>(arg);
  end->pp->error = end->pp->stop = true;
  event_base_loopbreak(end->base);
}

void run_libevent(benchmark::State& state, PingPong& pp, bool poll) {
  event_base* base = new_event_base(poll);
  if (base == nullptr) {
    fail(state, "libevent backend not available");
    return;
  }
  std::vector<EventEnd> ends(pp.pairs.size() * 2);
  std::vector<bufferevent*> bevs;
  for (size_t i = 0; i < pp.pairs.size(); ++i) {
    for (int side = 0; side < 2; ++side) {
      EventEnd& end = ends[2 * i + side];
      end = EventEnd{&pp, i, side == 0, base};
      bufferevent* bev =
          bufferevent_socket_new(base, side == 0 ? pp.pairs[i].rd : pp.pairs[i].wr, 0);
      bufferevent_setcb(bev, on_bev_read, nullptr, on_bev_event, &end);
      bufferevent_enable(bev, EV_READ);
      bevs.push_back(bev);
    }
  }
  for (auto _ : state) {
    pp.begin();
    event_base_dispatch(base);
    if (pp.error) break;
  }
  for (bufferevent* bev : bevs) bufferevent_free(bev);
  event_base_free(base);
}

// --- libuv: a pipe stream per end, echo with uv_try_write (64 bytes always go
// at once on an empty socket; a short write counts as an error).
struct UvEnd {
  uv_pipe_t pipe;
  PingPong* pp;
  size_t idx;
  bool first;
  char buf[4096];
};

void on_uv_alloc(uv_handle_t* handle, size_t, uv_buf_t* out) {
  UvEnd* end = reinterpret_cast<UvEnd*>(handle);
  *out = uv_buf_init(end->buf, sizeof end->buf);
}

void on_uv_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  UvEnd* end = reinterpret_cast<UvEnd*>(stream);
  if (nread < 0) {
    end->pp->error = end->pp->stop = true;
  } else if (nread > 0 && end->pp->arrived(end->idx, end->first, static_cast<size_t>(nread))) {
    uv_buf_t out = uv_buf_init(buf->base, static_cast<unsigned>(nread));
    if (uv_try_write(stream, &out, 1) != nread) end->pp->error = true;
  }
  if (end->pp->stop) uv_stop(stream->loop);
}

void run_libuv(benchmark::State& state, PingPong& pp) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<std::unique_ptr<UvEnd>> ends;
  for (size_t i = 0; i < pp.pairs.size(); ++i) {
    for (int side = 0; side < 2; ++side) {
      ends.emplace_back(new UvEnd);
      UvEnd* end = ends.back().get();
      end->pp = &pp;
      end->idx = i;
      end->first = side == 0;
      uv_pipe_init(&loop, &end->pipe, 0);
      uv_pipe_open(&end->pipe, side == 0 ? pp.pairs[i].rd : pp.pairs[i].wr);
      uv_read_start(reinterpret_cast<uv_stream_t*>(&end->pipe), on_uv_alloc, on_uv_read);
    }
  }
  for (auto _ : state) {
    pp.begin();
    uv_run(&loop, UV_RUN_DEFAULT);
    if (pp.error) break;
  }
  // Closing a pipe handle closes its descriptor.
  for (auto& end : ends) uv_close(reinterpret_cast<uv_handle_t*>(&end->pipe), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  for (Pair& p : pp.pairs) p.rd = p.wr = -1;
  if (uv_loop_close(&loop) != 0) fail(state, "libuv loop did not close");
}

// --- The floor: poll(2) over both ends of every pair, read and write back.
void run_raw(benchmark::State& state, PingPong& pp) {
  std::vector<pollfd> fds;
  for (const Pair& p : pp.pairs) {
    fds.push_back(pollfd{p.rd, POLLIN, 0});
    fds.push_back(pollfd{p.wr, POLLIN, 0});
  }
  char buf[4096];
  for (auto _ : state) {
    pp.begin();
    while (!pp.stop) {
      int ready = poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        pp.error = true;
        break;
      }
      for (size_t i = 0; i < fds.size() && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        --ready;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && errno == EAGAIN) continue;
          pp.error = pp.stop = true;
          break;
        }
        if (pp.arrived(i / 2, i % 2 == 0, static_cast<size_t>(n))) {
          if (::write(fds[i].fd, buf, static_cast<size_t>(n)) != n) pp.error = true;
        }
        if (pp.stop) break;
      }
    }
    if (pp.error) break;
  }
}

void pingpong_bench(benchmark::State& state, Engine engine, size_t pairs) {
  PingPong pp;
  std::memset(pp.message, 'p', sizeof pp.message);
  if (!make_pairs(pp.pairs, pairs, true)) {
    fail(state, "socketpair failed");
    return;
  }
  pp.trips = options().tiny ? 10 : 200;
  switch (engine) {
    case Engine::kTarvex:
      run_tarvex(state, pp);
      break;
    case Engine::kEventPoll:
      run_libevent(state, pp, true);
      break;
    case Engine::kEventEpoll:
      run_libevent(state, pp, false);
      break;
    case Engine::kUv:
      run_libuv(state, pp);
      break;
    case Engine::kRaw:
      run_raw(state, pp);
      break;
  }
  if (pp.error) fail(state, "ping-pong lost, grew or broke a message");
  const int64_t trips =
      static_cast<int64_t>(state.iterations()) * pp.trips * static_cast<int64_t>(pairs);
  state.SetItemsProcessed(trips);
  state.SetBytesProcessed(trips * static_cast<int64_t>(kMessage));
  close_pairs(pp.pairs);
}

}  // namespace

void register_pingpong() {
  for (size_t pairs : {1, 8}) {
    for (Engine e : all_engines()) {
      std::string name =
          std::string("pingpong/") + engine_name(e) + "/pairs:" + std::to_string(pairs);
      auto* b = benchmark::RegisterBenchmark(
          name.c_str(), [=](benchmark::State& st) { pingpong_bench(st, e, pairs); });
      b->UseRealTime()->Unit(benchmark::kMicrosecond);
      if (options().tiny) b->Iterations(2);
      if (options().iterations) b->Iterations(options().iterations);
    }
  }
}

}  // namespace bench
