// SPDX-License-Identifier: Apache-2.0
// Echo through each engine's queued output, and backpressure.
//
// echo: C socket pairs; the client end of each sends T bytes at once, as
// T/S sends of S bytes through its queued output (most of them queue: the
// socket takes about 200 KiB), and the server end writes back whatever it
// reads through its own queued output. The round ends when every client has
// its T bytes back (checked in order). The figure is bytes echoed per second.
//
// backpressure: A active clients make R round trips of 1 KiB each, while K
// more clients send requests and never read their replies. Every server end
// pauses reading from its client while more than 64 KiB of replies wait and
// resumes at 16 KiB, so a stalled client costs 64 KiB plus one read, and the
// active clients must keep their pace: the figure is ns per round trip of the
// active clients, with K = 0 and K = 4 side by side.
//
// Queued outputs: libtarvex's OutputQueue (high- and low-water hooks pause and
// resume reading); libevent's bufferevent (the echo moves the input buffer to
// the output buffer, a write low watermark resumes reading); libuv's uv_write
// (a buffer allocated per read and freed by the write callback, as libuv's
// echo examples do; write_queue_size for the bound); raw: poll(2) with a plain
// byte vector per descriptor. The clients' first sends come from a buffer that
// outlives the round, so every engine that can queue without copying does:
// OutputQueue::send_external, evbuffer_add_reference, uv_write (raw copies);
// a client's later sends and every server's echo go through the copying
// calls (send, bufferevent_write, the moved evbuffer) except for libuv,
// which has none.
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/output_queue.h>

#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <poll.h>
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

constexpr size_t kHigh = 64 * 1024;  // replies waiting that pause a client's requests
constexpr size_t kLow = 16 * 1024;   // ... and resume them
constexpr size_t kRead = 64 * 1024;  // bytes read at once

struct Shape {
  size_t clients;  // active clients
  size_t msg;      // bytes per send
  size_t total;    // echo: bytes each client sends at the start; 0 for round trips
  size_t trips;    // backpressure: round trips per active client
  size_t stalled;  // clients that never read
};

// The workload's state, shared by every engine. pairs[i].rd is the server
// end, pairs[i].wr the client end; the stalled clients come last.
struct Echo {
  Shape shape;
  std::vector<Pair> pairs;
  std::vector<char> data;  // what each client sends: data[k] for stream offset k
  std::vector<size_t> got;
  size_t done = 0;
  bool stop = false;
  bool error = false;

  explicit Echo(const Shape& s) : shape(s) {
    size_t period = period_len();
    data.resize(period);
    for (size_t k = 0; k < period; ++k) data[k] = static_cast<char>(k * 7 + k / 251);
  }
  size_t period_len() const { return shape.total != 0 ? shape.total : shape.msg; }
  size_t want() const { return shape.total != 0 ? shape.total : shape.msg * shape.trips; }

  void begin() {
    got.assign(shape.clients, 0);
    done = 0;
    stop = false;
    // The stalled clients push requests until the kernel takes no more.
    char junk[4096];
    std::memset(junk, 's', sizeof junk);
    for (size_t i = shape.clients; i < pairs.size(); ++i) {
      while (::write(pairs[i].wr, junk, sizeof junk) > 0) {
      }
    }
  }

  // `n` bytes came back to client `i`; true when it is to send the next
  // message of a round trip.
  bool client_got(size_t i, const char* p, size_t n) {
    const size_t period = period_len();
    const size_t off = got[i];
    if (p[0] != data[off % period] || p[n - 1] != data[(off + n - 1) % period]) error = true;
    got[i] += n;
    if (got[i] > want()) error = true;
    if (got[i] == want()) {
      if (++done == shape.clients) stop = true;
      return false;
    }
    return shape.total == 0 && got[i] % shape.msg == 0;
  }
};

class EchoRound : public Round {
 public:
  explicit EchoRound(const Shape& shape) : e(shape) {
    if (!make_pairs(e.pairs, shape.clients + shape.stalled, true)) {
      error = "socketpair failed";
      return;
    }
    if (shape.total != 0) {
      bytes = static_cast<double>(shape.clients * shape.total);
      units = bytes / 1024;
    } else {
      units = static_cast<double>(shape.clients * shape.trips);
      bytes = units * static_cast<double>(shape.msg);
    }
  }
  ~EchoRound() override { close_pairs(e.pairs); }

  int64_t run() override {
    e.begin();
    int64_t t0 = now_ns();
    start_clients();
    loop();
    int64_t t1 = now_ns();
    if (e.error) error = "echo lost, grew, reordered or broke bytes";
    return t1 - t0;
  }
  void finish() override {
    for (size_t i = e.shape.clients; i < e.pairs.size(); ++i) {
      if (queued_at_server(i) > kHigh + kRead)
        error = "a stalled client's replies passed the bound";
    }
  }

 protected:
  // The first sends of every active client: all T bytes, or one message.
  virtual void client_send(size_t i, const char* p, size_t n) = 0;
  virtual void loop() = 0;
  virtual size_t queued_at_server(size_t i) = 0;
  void start_clients() {
    for (size_t i = 0; i < e.shape.clients; ++i) {
      const size_t total = e.shape.total != 0 ? e.shape.total : e.shape.msg;
      for (size_t off = 0; off < total; off += e.shape.msg) {
        client_send(i, e.data.data() + off, std::min(e.shape.msg, total - off));
      }
    }
  }
  Echo e;
};

// --- libtarvex: an FdHandler with an OutputQueue per end.
class TvEnd : public FdHandler, public OutputQueue::Listener {
 public:
  TvEnd(Echo* e, size_t idx, bool server, int fd, Multiplexer* mux)
      : FdHandler(fd, mux),
        out(this, this, server ? kHigh : 0, server ? kLow : 0),
        e_(e),
        idx_(idx),
        server_(server) {}

  void process(int events) override {
    if ((events & (POLLOUT | POLLERR | POLLHUP)) != 0) out.process(events);
    if ((events & (POLLIN | POLLERR | POLLHUP)) == 0) return;
    ssize_t n = ::read(fd, buf_, sizeof buf_);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) return;
      broken();
      return;
    }
    if (server_) {
      out.send(buf_, static_cast<size_t>(n));
    } else if (e_->client_got(idx_, buf_, static_cast<size_t>(n))) {
      out.send(e_->data.data(), e_->shape.msg);
    }
    if (e_->stop) multiplexer->running = false;
  }
  void on_high_water(OutputQueue&) override { del_events(POLLIN); }
  void on_low_water(OutputQueue&) override { add_events(POLLIN); }
  void on_output_closed(OutputQueue&, int) override { broken(); }

  OutputQueue out;

 private:
  void broken() {
    e_->error = e_->stop = true;
    multiplexer->running = false;
  }
  Echo* e_;
  size_t idx_;
  bool server_;
  char buf_[kRead];
};

class TarvexEcho : public EchoRound {
 public:
  explicit TarvexEcho(const Shape& shape) : EchoRound(shape) {
    for (size_t i = 0; i < e.pairs.size(); ++i) {
      servers_.push_back(new TvEnd(&e, i, true, e.pairs[i].rd, &loop_.mux));
      loop_.add(servers_.back());
      if (i < shape.clients) {
        clients_.push_back(new TvEnd(&e, i, false, e.pairs[i].wr, &loop_.mux));
        loop_.add(clients_.back());
      }
    }
  }

 private:
  void client_send(size_t i, const char* p, size_t n) override {
    clients_[i]->out.send_external(p, n, nullptr, nullptr);
  }
  void loop() override { loop_.run(); }
  size_t queued_at_server(size_t i) override { return servers_[i]->out.queued(); }
  TarvexLoop<TvEnd> loop_;
  std::vector<TvEnd*> servers_;
  std::vector<TvEnd*> clients_;
};

// --- libevent: a bufferevent per end.
struct EvEnd {
  Echo* e;
  size_t idx;
  bool server;
  event_base* base;
  bufferevent* bev;
};

void on_ev_read(bufferevent* bev, void* arg) {
  EvEnd* end = static_cast<EvEnd*>(arg);
  evbuffer* input = bufferevent_get_input(bev);
  if (end->server) {
    bufferevent_write_buffer(bev, input);
    if (evbuffer_get_length(bufferevent_get_output(bev)) >= kHigh) {
      bufferevent_disable(bev, EV_READ);
    }
    return;
  }
  // The client looks at the bytes where they are and drains them.
  evbuffer_iovec vec[16];
  for (;;) {
    int count = evbuffer_peek(input, -1, nullptr, vec, 16);
    if (count <= 0) break;
    size_t seen = 0;
    for (int k = 0; k < count && k < 16; ++k) {
      if (end->e->client_got(end->idx, static_cast<const char*>(vec[k].iov_base), vec[k].iov_len)) {
        bufferevent_write(bev, end->e->data.data(), end->e->shape.msg);
      }
      seen += vec[k].iov_len;
    }
    evbuffer_drain(input, seen);
  }
  if (end->e->stop) event_base_loopbreak(end->base);
}

void on_ev_write(bufferevent* bev, void* arg) {
  // Called once the output is down to the low watermark.
  if (static_cast<EvEnd*>(arg)->server) bufferevent_enable(bev, EV_READ);
}

void on_ev_event(bufferevent*, short, void* arg) {
  EvEnd* end = static_cast<EvEnd*>(arg);
  end->e->error = end->e->stop = true;
  event_base_loopbreak(end->base);
}

class EventEcho : public EchoRound {
 public:
  EventEcho(const Shape& shape, bool poll) : EchoRound(shape) {
    if (!error.empty()) return;
    base_ = new_event_base(poll);
    if (base_ == nullptr) {
      error = "libevent backend not available";
      return;
    }
    servers_.resize(e.pairs.size());
    clients_.resize(shape.clients);
    for (size_t i = 0; i < e.pairs.size(); ++i) {
      add(servers_[i], i, true, e.pairs[i].rd);
      if (i < shape.clients) add(clients_[i], i, false, e.pairs[i].wr);
    }
  }
  ~EventEcho() override {
    for (EvEnd& end : servers_) bufferevent_free(end.bev);
    for (EvEnd& end : clients_) bufferevent_free(end.bev);
    if (base_ != nullptr) event_base_free(base_);
  }

 private:
  void add(EvEnd& end, size_t i, bool server, int fd) {
    end = EvEnd{&e, i, server, base_, bufferevent_socket_new(base_, fd, 0)};
    bufferevent_setcb(end.bev, on_ev_read, server ? on_ev_write : nullptr, on_ev_event, &end);
    if (server) bufferevent_setwatermark(end.bev, EV_WRITE, kLow, 0);
    bufferevent_enable(end.bev, EV_READ);
  }
  void client_send(size_t i, const char* p, size_t n) override {
    // As OutputQueue::send_external does, short pieces are copied.
    if (n < 4096) {
      bufferevent_write(clients_[i].bev, p, n);
    } else {
      evbuffer_add_reference(bufferevent_get_output(clients_[i].bev), p, n, nullptr, nullptr);
    }
  }
  void loop() override { event_base_dispatch(base_); }
  size_t queued_at_server(size_t i) override {
    return evbuffer_get_length(bufferevent_get_output(servers_[i].bev));
  }
  event_base* base_ = nullptr;
  std::vector<EvEnd> servers_;
  std::vector<EvEnd> clients_;
};

// --- libuv: a pipe stream per end and uv_write.
struct UvEnd {
  uv_pipe_t pipe;
  Echo* e;
  size_t idx;
  bool server;
  bool reading;
  char buf[kRead];
};

struct UvWrite {
  uv_write_t req;
  char* owned;  // the server's read buffer, freed when written; null for client data
};

uv_stream_t* stream_of(UvEnd* end) {
  return reinterpret_cast<uv_stream_t*>(&end->pipe);
}

void on_uv_write(uv_write_t* req, int status);
void on_uv_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);

void on_uv_alloc(uv_handle_t* handle, size_t, uv_buf_t* out) {
  UvEnd* end = reinterpret_cast<UvEnd*>(handle);
  char* base = end->server ? static_cast<char*>(std::malloc(kRead)) : end->buf;
  *out = uv_buf_init(base, kRead);
}

void uv_send(UvEnd* end, const char* p, size_t n, char* owned) {
  UvWrite* w = new UvWrite;
  w->owned = owned;
  uv_buf_t b = uv_buf_init(const_cast<char*>(p), static_cast<unsigned>(n));
  if (uv_write(&w->req, stream_of(end), &b, 1, on_uv_write) != 0) {
    end->e->error = end->e->stop = true;
    std::free(owned);
    delete w;
  }
}

void on_uv_write(uv_write_t* req, int status) {
  UvWrite* w = reinterpret_cast<UvWrite*>(req);
  UvEnd* end = reinterpret_cast<UvEnd*>(req->handle);
  std::free(w->owned);
  delete w;
  if (status != 0 && status != UV_ECANCELED) end->e->error = end->e->stop = true;
  if (status == 0 && end->server && !end->reading &&
      uv_stream_get_write_queue_size(stream_of(end)) <= kLow) {
    end->reading = true;
    uv_read_start(stream_of(end), on_uv_alloc, on_uv_read);
  }
}

void on_uv_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  UvEnd* end = reinterpret_cast<UvEnd*>(stream);
  if (nread <= 0) {
    if (end->server) std::free(buf->base);
    if (nread < 0) end->e->error = end->e->stop = true;
  } else if (end->server) {
    uv_send(end, buf->base, static_cast<size_t>(nread), buf->base);
    if (uv_stream_get_write_queue_size(stream) >= kHigh) {
      end->reading = false;
      uv_read_stop(stream);
    }
  } else if (end->e->client_got(end->idx, buf->base, static_cast<size_t>(nread))) {
    uv_send(end, end->e->data.data(), end->e->shape.msg, nullptr);
  }
  if (end->e->stop) uv_stop(stream->loop);
}

class UvEcho : public EchoRound {
 public:
  explicit UvEcho(const Shape& shape) : EchoRound(shape) {
    uv_loop_init(&loop_);
    if (!error.empty()) return;
    for (size_t i = 0; i < e.pairs.size(); ++i) {
      servers_.push_back(add(i, true, e.pairs[i].rd));
      if (i < shape.clients) clients_.push_back(add(i, false, e.pairs[i].wr));
    }
  }
  ~UvEcho() override {
    // Closing a pipe handle closes its descriptor and cancels its writes.
    for (auto& end : ends_) uv_close(reinterpret_cast<uv_handle_t*>(&end->pipe), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    for (size_t i = 0; i < e.pairs.size(); ++i) {
      e.pairs[i].rd = -1;
      if (i < e.shape.clients) e.pairs[i].wr = -1;
    }
    uv_loop_close(&loop_);
  }

 private:
  UvEnd* add(size_t i, bool server, int fd) {
    ends_.emplace_back(new UvEnd);
    UvEnd* end = ends_.back().get();
    end->e = &e;
    end->idx = i;
    end->server = server;
    end->reading = true;
    uv_pipe_init(&loop_, &end->pipe, 0);
    uv_pipe_open(&end->pipe, fd);
    uv_read_start(stream_of(end), on_uv_alloc, on_uv_read);
    return end;
  }
  void client_send(size_t i, const char* p, size_t n) override {
    uv_send(clients_[i], p, n, nullptr);
  }
  void loop() override { uv_run(&loop_, UV_RUN_DEFAULT); }
  size_t queued_at_server(size_t i) override {
    return uv_stream_get_write_queue_size(stream_of(servers_[i]));
  }
  uv_loop_t loop_;
  std::vector<std::unique_ptr<UvEnd>> ends_;
  std::vector<UvEnd*> servers_;
  std::vector<UvEnd*> clients_;
};

// --- The floor: poll(2), a byte vector per descriptor for what waits.
class RawEcho : public EchoRound {
 public:
  explicit RawEcho(const Shape& shape) : EchoRound(shape) {
    for (size_t i = 0; i < e.pairs.size(); ++i) {
      add(i, true, e.pairs[i].rd);
      if (i < shape.clients) add(i, false, e.pairs[i].wr);
    }
  }

 private:
  struct End {
    size_t idx;
    bool server;
    std::vector<char> out;
    size_t head = 0;
  };
  void add(size_t i, bool server, int fd) {
    ends_.push_back(End{i, server, {}, 0});
    fds_.push_back(pollfd{fd, POLLIN, 0});
    if (!server) client_slot_.push_back(ends_.size() - 1);
    if (server) server_slot_.push_back(ends_.size() - 1);
  }
  size_t queued(const End& end) const { return end.out.size() - end.head; }
  void send(size_t slot, const char* p, size_t n) {
    End& end = ends_[slot];
    if (queued(end) == 0) {
      ssize_t k = ::write(fds_[slot].fd, p, n);
      if (k < 0 && errno != EAGAIN) {
        e.error = e.stop = true;
        return;
      }
      if (k > 0) {
        p += k;
        n -= static_cast<size_t>(k);
      }
      if (n == 0) return;
    }
    end.out.insert(end.out.end(), p, p + n);
    fds_[slot].events |= POLLOUT;
    if (end.server && queued(end) >= kHigh) fds_[slot].events &= ~POLLIN;
  }
  void flush(size_t slot) {
    End& end = ends_[slot];
    while (queued(end) > 0) {
      ssize_t k = ::write(fds_[slot].fd, end.out.data() + end.head, queued(end));
      if (k <= 0) {
        if (k < 0 && errno != EAGAIN) e.error = e.stop = true;
        break;
      }
      end.head += static_cast<size_t>(k);
    }
    if (queued(end) == 0) {
      end.out.clear();
      end.head = 0;
      fds_[slot].events &= ~POLLOUT;
    } else if (end.head >= kRead) {
      end.out.erase(end.out.begin(), end.out.begin() + static_cast<std::ptrdiff_t>(end.head));
      end.head = 0;
    }
    if (end.server && queued(end) <= kLow) fds_[slot].events |= POLLIN;
  }
  void client_send(size_t i, const char* p, size_t n) override { send(client_slot_[i], p, n); }
  size_t queued_at_server(size_t i) override { return queued(ends_[server_slot_[i]]); }
  void loop() override {
    char buf[kRead];
    while (!e.stop) {
      int ready = poll(fds_.data(), fds_.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        e.error = true;
        break;
      }
      for (size_t s = 0; s < fds_.size() && ready > 0 && !e.stop; ++s) {
        const short rev = fds_[s].revents;
        if (rev == 0) continue;
        --ready;
        if (rev & (POLLOUT | POLLERR | POLLHUP)) flush(s);
        if ((rev & (POLLIN | POLLERR | POLLHUP)) == 0 || (fds_[s].events & POLLIN) == 0) continue;
        ssize_t n = ::read(fds_[s].fd, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && errno == EAGAIN) continue;
          e.error = e.stop = true;
          break;
        }
        End& end = ends_[s];
        if (end.server) {
          send(s, buf, static_cast<size_t>(n));
        } else if (e.client_got(end.idx, buf, static_cast<size_t>(n))) {
          send(s, e.data.data(), e.shape.msg);
        }
      }
    }
  }
  std::vector<End> ends_;
  std::vector<pollfd> fds_;
  std::vector<size_t> client_slot_;
  std::vector<size_t> server_slot_;
};

std::unique_ptr<Round> make_echo(Engine engine, const Shape& shape) {
  return make_engine_round<TarvexEcho, EventEcho, UvEcho, RawEcho>(engine, shape);
}

}  // namespace

void register_echo() {
  const bool tiny = options().tiny;
  struct Size {
    size_t clients, msg, total;
  };
  for (Size s : {Size{1, 64, 256 * 1024}, Size{1, 16 * 1024, 4 * 1024 * 1024},
                 Size{8, 16 * 1024, 1024 * 1024}}) {
    Shape shape{s.clients, s.msg, tiny ? 4 * s.msg : s.total, 0, 0};
    register_workload(
        WorkloadSetup{"echo", "C:" + std::to_string(s.clients) + "/S:" + std::to_string(s.msg),
                      [shape](Engine e) { return make_echo(e, shape); }, 0, s.msg == 64});
  }
  for (size_t stalled : {0, 4}) {
    Shape shape{12, 1024, 0, tiny ? 10u : 200u, stalled};
    register_workload(WorkloadSetup{"backpressure", "active:12/stalled:" + std::to_string(stalled),
                                    [shape](Engine e) { return make_echo(e, shape); }, 0,
                                    stalled == 0});
  }
}

}  // namespace bench
