// SPDX-License-Identifier: Apache-2.0
// Ping-pong: P socket pairs, both ends served by the same loop. The first end
// of each pair sends one 64-byte message; each end writes back whatever it
// reads, until the first end has received the message back T times. The figure
// is bytes round-tripped per second (64 bytes per round trip).
#include <tarvex/data_process_handler.h>
#include <tarvex/multiplexer.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <poll.h>
#include <unistd.h>
#include <uv.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "looper_engines.h"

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

// Every engine's round: each first end sends one message, the loop runs
// until every pair has made its round trips.
class PingPongRound : public Round {
 public:
  PingPongRound(size_t pairs) {
    std::memset(pp.message, 'p', sizeof pp.message);
    if (!make_pairs(pp.pairs, pairs, true)) {
      error = "socketpair failed";
      return;
    }
    pp.trips = options().tiny ? 10 : 200;
    units = static_cast<double>(pp.trips) * static_cast<double>(pairs);
    bytes = units * static_cast<double>(kMessage);
  }
  ~PingPongRound() override { close_pairs(pp.pairs); }

  int64_t run() override {
    int64_t t0 = now_ns();
    pp.begin();
    loop();
    int64_t t1 = now_ns();
    if (pp.error) error = "ping-pong lost, grew or broke a message";
    return t1 - t0;
  }

 protected:
  virtual void loop() = 0;
  PingPong pp;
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

class TarvexPingPong : public PingPongRound {
 public:
  explicit TarvexPingPong(size_t pairs) : PingPongRound(pairs) {
    for (size_t i = 0; i < pp.pairs.size(); ++i) {
      loop_.add(new EchoHandler(&pp, i, true, pp.pairs[i].rd, &loop_.mux));
      loop_.add(new EchoHandler(&pp, i, false, pp.pairs[i].wr, &loop_.mux));
    }
  }

 private:
  void loop() override { loop_.run(); }
  TarvexLoop<EchoHandler> loop_;
};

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

class EventPingPong : public PingPongRound {
 public:
  EventPingPong(size_t pairs, bool poll) : PingPongRound(pairs), ends_(pairs * 2) {
    if (!error.empty()) return;
    base_ = new_event_base(poll);
    if (base_ == nullptr) {
      error = "libevent backend not available";
      return;
    }
    for (size_t i = 0; i < pp.pairs.size(); ++i) {
      for (int side = 0; side < 2; ++side) {
        EventEnd& end = ends_[2 * i + side];
        end = EventEnd{&pp, i, side == 0, base_};
        bufferevent* bev =
            bufferevent_socket_new(base_, side == 0 ? pp.pairs[i].rd : pp.pairs[i].wr, 0);
        bufferevent_setcb(bev, on_bev_read, nullptr, on_bev_event, &end);
        bufferevent_enable(bev, EV_READ);
        bevs_.push_back(bev);
      }
    }
  }
  ~EventPingPong() override {
    for (bufferevent* bev : bevs_) bufferevent_free(bev);
    if (base_ != nullptr) event_base_free(base_);
  }

 private:
  void loop() override { event_base_dispatch(base_); }
  event_base* base_ = nullptr;
  std::vector<EventEnd> ends_;
  std::vector<bufferevent*> bevs_;
};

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

class UvPingPong : public PingPongRound {
 public:
  explicit UvPingPong(size_t pairs) : PingPongRound(pairs) {
    uv_loop_init(&loop_);
    if (!error.empty()) return;
    for (size_t i = 0; i < pp.pairs.size(); ++i) {
      for (int side = 0; side < 2; ++side) {
        ends_.emplace_back(new UvEnd);
        UvEnd* end = ends_.back().get();
        end->pp = &pp;
        end->idx = i;
        end->first = side == 0;
        uv_pipe_init(&loop_, &end->pipe, 0);
        uv_pipe_open(&end->pipe, side == 0 ? pp.pairs[i].rd : pp.pairs[i].wr);
        uv_read_start(reinterpret_cast<uv_stream_t*>(&end->pipe), on_uv_alloc, on_uv_read);
      }
    }
  }
  ~UvPingPong() override {
    // Closing a pipe handle closes its descriptor.
    for (auto& end : ends_) uv_close(reinterpret_cast<uv_handle_t*>(&end->pipe), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    if (!ends_.empty()) {
      for (Pair& p : pp.pairs) p.rd = p.wr = -1;
    }
    uv_loop_close(&loop_);
  }

 private:
  void loop() override { uv_run(&loop_, UV_RUN_DEFAULT); }
  uv_loop_t loop_;
  std::vector<std::unique_ptr<UvEnd>> ends_;
};

// --- The floor: poll(2) over both ends of every pair, read and write back.
class RawPingPong : public PingPongRound {
 public:
  explicit RawPingPong(size_t pairs) : PingPongRound(pairs) {
    for (const Pair& p : pp.pairs) {
      fds_.push_back(pollfd{p.rd, POLLIN, 0});
      fds_.push_back(pollfd{p.wr, POLLIN, 0});
    }
  }

 private:
  void loop() override {
    char buf[4096];
    pollfd* fds = fds_.data();
    const size_t count = fds_.size();
    while (!pp.stop) {
      int ready = poll(fds, count, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        pp.error = true;
        break;
      }
      for (size_t i = 0; i < count && ready > 0; ++i) {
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
  }
  std::vector<pollfd> fds_;
};

// --- Android's Looper: addFd with a callback per end, which reads and
// writes back as the raw loop does; pollOnce.
class LooperPingPong : public PingPongRound {
 public:
  LooperPingPong(size_t pairs, std::unique_ptr<LooperLoop> looper)
      : PingPongRound(pairs), looper_(std::move(looper)) {
    ends_.reserve(pp.pairs.size() * 2);  // each callback keeps a pointer to its entry
    for (size_t i = 0; i < pp.pairs.size(); ++i) {
      ends_.push_back(End{&pp, i, true, pp.pairs[i].rd});
      looper_->add_input(pp.pairs[i].rd, on_input, &ends_.back());
      ends_.push_back(End{&pp, i, false, pp.pairs[i].wr});
      looper_->add_input(pp.pairs[i].wr, on_input, &ends_.back());
    }
  }

 private:
  struct End {
    PingPong* pp;
    size_t idx;
    bool first_end;
    int fd;
  };
  static void on_input(void* arg) {
    auto* e = static_cast<End*>(arg);
    if (e->pp->stop) return;
    char buf[4096];
    ssize_t n = ::read(e->fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) return;
      e->pp->error = e->pp->stop = true;
      return;
    }
    if (e->pp->arrived(e->idx, e->first_end, static_cast<size_t>(n))) {
      if (::write(e->fd, buf, static_cast<size_t>(n)) != n) e->pp->error = true;
    }
  }
  void loop() override {
    while (!pp.stop) looper_->poll_once(-1);
  }
  std::unique_ptr<LooperLoop> looper_;
  std::vector<End> ends_;
};

std::unique_ptr<Round> make_looper_pingpong(size_t pairs) {
  std::unique_ptr<LooperLoop> looper = LooperLoop::make();
  if (looper == nullptr) return nullptr;
  return std::unique_ptr<Round>(new LooperPingPong(pairs, std::move(looper)));
}

}  // namespace

void register_pingpong() {
  for (size_t pairs : {1, 8}) {
    register_workload(WorkloadSetup{
        "pingpong", "pairs:" + std::to_string(pairs),
        [pairs](Engine e) {
          if (e == Engine::kLooper) return make_looper_pingpong(pairs);
          return make_engine_round<TarvexPingPong, EventPingPong, UvPingPong, RawPingPong>(e,
                                                                                           pairs);
        },
        0, pairs == 1, true});
  }
}

}  // namespace bench
