// SPDX-License-Identifier: Apache-2.0
// Workloads of a loop with many descriptors, most of them idle.
//
// service: 8 clients make request/response round trips of one short line
// each ("request\n" answered by "ok\n") through servers in the same loop,
// beside I idle connections (0 or 1000) whose server ends are registered for
// input and never get any. The figure is ns per round trip; what matters is
// each engine's cost with the idle connections against its cost without.
//
// service kept: the same two services of each engine (without and with the
// 1000 idle connections, 1000 round trips a round), run back to back in the
// same round, in turn which one first; engines in an order shuffled anew
// every round. The figure of an engine is the median over the rounds of its
// cost without the idle connections over its cost with them: the share of
// its throughput it keeps beside them, measured within a few milliseconds,
// so that a change in the machine's load between two runs does not move it.
//
// regcost: beside R = 1000 idle registrations, a round registers 100 more
// handlers for input, runs one pass, unregisters them and runs one pass
// again. The figure is ns per handler registered and unregistered, the
// passes' share included (a registration the kernel has not seen yet costs
// nothing).
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>

#include <event2/event.h>
#include <poll.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"

namespace bench {
namespace {

// Times the loops of several event engines under two loads, request/reply round trips and
// registration changes, with each engine wrapped in a class derived from ServiceRound or RegRound.
// The base class makes the socket pairs and takes the time; the derived class registers the
// descriptors in its constructor and supplies the virtual steps that run() calls. In the service
// load the callbacks all lead into one Service, whose stop flag tells the engine to leave its
// loop. Constructors report failure through the error string, which has to be checked before run()
// is called. A round object is run many times, so each run must leave the sockets empty and the
// registrations as it found them.
constexpr size_t kClients = 8;
const char kRequest[] = "request\n";
const char kReply[] = "ok\n";

// The protocol, shared by every engine: callbacks on the server end (`rd`)
// and on the client end (`wr`) of pair i.
struct Service {
  std::vector<Pair> active;
  std::vector<Pair> idle;
  // Shared by all clients rather than split among them: whichever client gets its reply first
  // sends the next request. It should be at least the number of active pairs, because begin()
  // sends one request on each without looking at it.
  long trips = 0;  // round trips in one round
  long sent = 0;
  long answered = 0;
  // Set when the last reply is in or a read fails. The engine callbacks test it after each event
  // and then break out of their own loop.
  bool stop = false;
  bool error = false;

  // Starts a round with one request in flight per pair; from there on_client() keeps the exchange
  // going. With 64 trips and 8 clients, 8 requests go out here and the other 56 from on_client().
  void begin() {
    sent = answered = 0;
    stop = false;
    for (size_t i = 0; i < active.size(); ++i) send_request(i);
  }
  void send_request(size_t i) {
    ++sent;
    // The terminating NUL of the array is not sent, so a request is 8 bytes and ends in its
    // newline.
    if (::write(active[i].wr, kRequest, sizeof kRequest - 1) != sizeof kRequest - 1) error = true;
  }
  // The server end of pair i is readable: answer each whole line.
  void on_server(size_t i) {
    char buf[256];
    ssize_t n = ::read(active[i].rd, buf, sizeof buf);
    // End of file and every failed read, EAGAIN included, end the round as an error, so an engine
    // must call this only when the descriptor really is readable.
    if (n <= 0) {
      error = stop = true;
      return;
    }
    for (ssize_t k = 0; k < n; ++k) {
      // Only newlines count, so a line that arrived in two pieces would still be answered once,
      // with no buffer kept between calls.
      if (buf[k] != '\n') continue;
      if (::write(active[i].rd, kReply, sizeof kReply - 1) != sizeof kReply - 1) error = true;
    }
  }
  // The client end of pair i is readable: one reply per line; ask again.
  void on_client(size_t i) {
    char buf[256];
    ssize_t n = ::read(active[i].wr, buf, sizeof buf);
    if (n <= 0) {
      error = stop = true;
      return;
    }
    for (ssize_t k = 0; k < n; ++k) {
      if (buf[k] != '\n') continue;
      ++answered;
      // Compares requests sent, not replies received. With 64 trips the 56th reply triggers the
      // 64th request, and the last 8 replies trigger none, so the pairs drain.
      if (sent < trips) send_request(i);
    }
    // By now as many replies have been read as requests were sent, so nothing is left in the
    // sockets and the next begin() starts clean.
    if (answered == trips) stop = true;
  }
};

// Base of the service rounds. A derived constructor has to test error before it registers
// anything, since the pairs may not exist. The derived destructor runs before this one, so an
// engine drops its registrations while the descriptors are still open.
class ServiceRound : public Round {
 public:
  ServiceRound(size_t idle, long trips) {
    if (!make_pairs(svc.active, kClients, true) || !make_pairs(svc.idle, idle, true)) {
      error = "socketpair failed (descriptor limit?)";
      return;
    }
    svc.trips = options().tiny ? 64 : trips;
    // The divisor that turns the time of a run into ns per round trip; it follows the reduced trip
    // count of a tiny run.
    units = static_cast<double>(svc.trips);
  }
  ~ServiceRound() override {
    close_pairs(svc.active);
    close_pairs(svc.idle);
  }
  int64_t run() override {
    int64_t t0 = now_ns();
    // The first requests are written inside the timed span but before the engine waits, so the
    // server ends are already readable when loop() begins.
    svc.begin();
    loop();
    int64_t t1 = now_ns();
    // Catches a loop that returned early as well as a failed read or write. Nothing in run()
    // clears the string again, so a failed round stays marked as failed.
    if (svc.error || svc.answered != svc.trips) error = "a request or a reply was lost";
    return t1 - t0;
  }

 protected:
  // Has to return soon after svc.stop is set and be callable again for the next run, with the
  // registrations still in place.
  virtual void loop() = 0;
  Service svc;
};

// --- libtarvex
class ServiceHandler : public FdHandler {
 public:
  ServiceHandler(Service* s, size_t i, bool server, Multiplexer* m)
      : FdHandler(server ? s->active[i].rd : s->active[i].wr, m), s_(s), i_(i), server_(server) {}
  void process(int) override {
    if (server_) {
      s_->on_server(i_);
    } else {
      s_->on_client(i_);
    }
    // Clearing running is what ends loop_.run(); the handlers stay registered for the next round.
    if (s_->stop) multiplexer->running = false;
  }

 private:
  Service* s_;
  size_t i_;
  bool server_;
};
class IdleHandler : public FdHandler {
 public:
  IdleHandler(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  void process(int) override {}
};

class TarvexService : public ServiceRound {
 public:
  TarvexService(size_t idle, long trips) : ServiceRound(idle, trips) {
    if (!error.empty()) return;
    for (size_t i = 0; i < kClients; ++i) {
      loop_.add(new ServiceHandler(&svc, i, true, &loop_.mux));
      loop_.add(new ServiceHandler(&svc, i, false, &loop_.mux));
    }
    for (const Pair& p : svc.idle) idle_.add(new IdleHandler(p.rd, &loop_.mux));
  }
  // Done in the destructor body because the members, and with them the multiplexer inside loop_,
  // are still alive here.
  ~TarvexService() override { idle_.release(&loop_.mux); }

 private:
  // Idle handlers go on the same loop; their list only owns them.
  struct IdleList {
    std::vector<std::unique_ptr<IdleHandler>> h;
    void add(IdleHandler* x) {
      // Ownership is taken before the handler is registered, so the list holds it from then on.
      h.emplace_back(x);
      x->multiplexer->register_fd(x, POLLIN);
    }
    void release(Multiplexer* m) {
      for (auto& x : h) {
        m->unregister_fd(x.get());
        // The descriptor belongs to the pair in svc.idle, which close_pairs() closes later; the
        // handler lets go of it here.
        x->fd = -1;
      }
    }
  };
  void loop() override { loop_.run(); }
  TarvexLoop<ServiceHandler> loop_;
  IdleList idle_;
};

// --- libevent
struct EvSlot {
  Service* s;
  size_t i;
  bool server;
  event_base* base;
};
// Passes the event to the server or client side of its pair. event_base_loopbreak() makes the
// dispatch return after the current callback, and the base can be dispatched again in the next
// round.
void on_ev(evutil_socket_t, short, void* arg) {
  auto* e = static_cast<EvSlot*>(arg);
  if (e->server) {
    e->s->on_server(e->i);
  } else {
    e->s->on_client(e->i);
  }
  if (e->s->stop) event_base_loopbreak(e->base);
}
void on_ev_idle(evutil_socket_t, short, void*) {}

class EventService : public ServiceRound {
 public:
  EventService(size_t idle, long trips, bool poll) : ServiceRound(idle, trips) {
    if (!error.empty()) return;
    base_ = new_event_base(poll);
    if (base_ == nullptr) {
      error = "libevent backend not available";
      return;
    }
    // Sized once, before any event is made: libevent keeps the address of each slot as the
    // callback argument, so the vector must not reallocate afterwards.
    slots_.resize(2 * kClients);
    for (size_t i = 0; i < kClients; ++i) {
      for (int server = 0; server < 2; ++server) {
        // Each pair takes two neighbouring slots, client then server: pair 3 has its client in
        // slot 6 and its server in slot 7.
        EvSlot& slot = slots_[2 * i + static_cast<size_t>(server)];
        slot = EvSlot{&svc, i, server != 0, base_};
        int fd = server != 0 ? svc.active[i].rd : svc.active[i].wr;
        // EV_PERSIST keeps the event pending after its callback has run. Without it each end would
        // be reported once and the exchange would stall.
        event* ev = event_new(base_, fd, EV_READ | EV_PERSIST, on_ev, &slot);
        event_add(ev, nullptr);
        events_.push_back(ev);
      }
    }
    for (const Pair& p : svc.idle) {
      event* ev = event_new(base_, p.rd, EV_READ | EV_PERSIST, on_ev_idle, nullptr);
      event_add(ev, nullptr);
      events_.push_back(ev);
    }
  }
  ~EventService() override {
    // Events are freed before the base they belong to. After a failed set-up the list is empty and
    // base_ may be null.
    for (event* ev : events_) event_free(ev);
    if (base_ != nullptr) event_base_free(base_);
  }

 private:
  void loop() override { event_base_dispatch(base_); }
  event_base* base_ = nullptr;
  std::vector<EvSlot> slots_;
  std::vector<event*> events_;
};

// --- libuv
struct UvSlot {
  // Must stay the first member: on_uv() casts the handle pointer it is given straight to a UvSlot
  // pointer.
  uv_poll_t handle;
  Service* s;
  size_t i;
  bool server;
};
void on_uv(uv_poll_t* h, int status, int) {
  auto* u = reinterpret_cast<UvSlot*>(h);
  if (status < 0) {
    u->s->error = u->s->stop = true;
  } else if (u->server) {
    u->s->on_server(u->i);
  } else {
    u->s->on_client(u->i);
  }
  if (u->s->stop) uv_stop(h->loop);
}
void on_uv_idle(uv_poll_t*, int, int) {}

class UvService : public ServiceRound {
 public:
  // The slots get their full size here, 16 active ones plus the idle ones, because libuv links to
  // the handles by address and they must not move.
  UvService(size_t idle, long trips) : ServiceRound(idle, trips), slots_(2 * kClients + idle) {
    // Comes before the error test so that the destructor can close the loop whether or not the
    // set-up succeeded.
    uv_loop_init(&loop_);
    if (!error.empty()) return;
    size_t k = 0;
    for (size_t i = 0; i < kClients; ++i) {
      for (int server = 0; server < 2; ++server, ++k) {
        slots_[k].s = &svc;
        slots_[k].i = i;
        slots_[k].server = server != 0;
        uv_poll_init(&loop_, &slots_[k].handle, server != 0 ? svc.active[i].rd : svc.active[i].wr);
        uv_poll_start(&slots_[k].handle, UV_READABLE, on_uv);
        // Counts the handles initialised so far, so the destructor closes just those.
        started_ = k + 1;
      }
    }
    for (const Pair& p : svc.idle) {
      uv_poll_init(&loop_, &slots_[k].handle, p.rd);
      uv_poll_start(&slots_[k].handle, UV_READABLE, on_uv_idle);
      started_ = ++k;
    }
  }
  ~UvService() override {
    for (size_t i = 0; i < started_; ++i) {
      uv_close(reinterpret_cast<uv_handle_t*>(&slots_[i].handle), nullptr);
    }
    // uv_close() only asks for the close. This run lets libuv finish it; with handles still open
    // uv_loop_close() would return UV_EBUSY.
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }

 private:
  void loop() override { uv_run(&loop_, UV_RUN_DEFAULT); }
  uv_loop_t loop_;
  std::vector<UvSlot> slots_;
  size_t started_ = 0;
};

// --- raw poll(2): the active ends first, then the idle ones.
class RawService : public ServiceRound {
 public:
  RawService(size_t idle, long trips) : ServiceRound(idle, trips) {
    for (const Pair& p : svc.active) {
      // Server end first, then client end, so in loop() an even index is a server, an odd one a
      // client, and half the index is the pair: entry 5 is the client of pair 2.
      fds_.push_back(pollfd{p.rd, POLLIN, 0});
      fds_.push_back(pollfd{p.wr, POLLIN, 0});
    }
    for (const Pair& p : svc.idle) fds_.push_back(pollfd{p.rd, POLLIN, 0});
  }

 private:
  void loop() override {
    while (!svc.stop) {
      int ready = poll(fds_.data(), fds_.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        svc.error = true;
        return;
      }
      // poll() returns how many entries have events, so the scan ends once that many were seen. As
      // the active ends come first, the idle entries are normally not scanned, though the kernel
      // still gets them on every call.
      for (size_t k = 0; k < fds_.size() && ready > 0 && !svc.stop; ++k) {
        if (fds_[k].revents == 0) continue;
        --ready;
        if (k < 2 * kClients) {
          if (k % 2 == 0) {
            svc.on_server(k / 2);
          } else {
            svc.on_client(k / 2);
          }
        }
      }
    }
  }
  std::vector<pollfd> fds_;
};

std::unique_ptr<Round> make_service(Engine e, size_t idle, long trips) {
  return make_engine_round<TarvexService, EventService, UvService, RawService>(e, idle, trips);
}

// Quantile by linear interpolation, as the other paired workloads take it.
double quantile_of(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  // The clamp matters for q = 1 and for a single sample, where lo is already the last index.
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

constexpr size_t kKeptIdle = 1000;
constexpr long kKeptTrips = 1000;

// Builds both services of every engine before timing starts and keeps them all open to the end, so
// that rounds can alternate between them at once. That takes 5 * (8 + 1008) = 5080 socket pairs,
// or 10160 descriptors, beside those of the engines; a lower descriptor limit ends in the set-up
// error.
void run_service_kept(benchmark::State& state) {
  const Engine engines[] = {Engine::kTarvex, Engine::kEventPoll, Engine::kEventEpoll, Engine::kUv,
                            Engine::kRaw};
  constexpr size_t kEngines = sizeof engines / sizeof engines[0];
  std::unique_ptr<Round> without[kEngines];
  std::unique_ptr<Round> with[kEngines];
  for (size_t i = 0; i < kEngines; ++i) {
    without[i] = make_service(engines[i], 0, kKeptTrips);
    with[i] = make_service(engines[i], kKeptIdle, kKeptTrips);
    for (const std::unique_ptr<Round>* r : {&without[i], &with[i]}) {
      if (*r == nullptr || !(*r)->error.empty()) {
        fail(state, std::string(engine_name(engines[i])) + ": " +
                        (*r == nullptr ? "set-up failed" : (*r)->error));
        return;
      }
    }
  }
  std::vector<double> kept[kEngines];
  std::vector<double> cost0[kEngines];
  std::vector<double> cost1[kEngines];
  size_t order[kEngines];
  std::iota(order, order + kEngines, 0);
  // The fixed seed gives the same sequence of engine orders on each run of one build.
  std::mt19937 rng(12345);
  // Flipped after every round, so that going first, with colder caches, does not always fall to
  // the same one of the two services.
  bool without_first = true;
  for (auto _ : state) {
    std::shuffle(order, order + kEngines, rng);
    int64_t total = 0;
    for (size_t i : order) {
      int64_t ns0 = 0;
      int64_t ns1 = 0;
      if (without_first) {
        ns0 = without[i]->run();
        ns1 = with[i]->run();
      } else {
        ns1 = with[i]->run();
        ns0 = without[i]->run();
      }
      for (const std::unique_ptr<Round>* r : {&without[i], &with[i]}) {
        if (!(*r)->error.empty()) {
          fail(state, std::string(engine_name(engines[i])) + ": " + (*r)->error);
          return;
        }
      }
      total += ns0 + ns1;
      const double c0 = static_cast<double>(ns0) / without[i]->units;
      const double c1 = static_cast<double>(ns1) / with[i]->units;
      cost0[i].push_back(c0);
      cost1[i].push_back(c1);
      // Above 1 would mean faster with the idle connections. For example, 5000 ns without and 6250
      // ns with them gives 0.8.
      kept[i].push_back(c1 > 0 ? c0 / c1 : 0);
    }
    without_first = !without_first;
    state.SetIterationTime(static_cast<double>(total) * 1e-9);
  }
  for (size_t i = 0; i < kEngines; ++i) {
    const std::string name = engine_name(engines[i]);
    // The median of the per-round ratios, which need not equal the ratio of the two medians
    // reported below.
    const double median = quantile_of(kept[i], 0.5);
    state.counters[name] = median;
    // The spread relative to the median: quartiles of 0.76 and 0.84 around 0.8 give 0.1.
    state.counters[name + "_iqr"] =
        median > 0 ? (quantile_of(kept[i], 0.75) - quantile_of(kept[i], 0.25)) / median : 0;
    state.counters[name + "_idle0_ns"] = quantile_of(cost0[i], 0.5);
    state.counters[name + "_idle1000_ns"] = quantile_of(cost1[i], 0.5);
  }
  state.counters["rounds"] = static_cast<double>(state.iterations());
}

// ------------------------------------------------------------ regcost

constexpr size_t kBatch = 100;

// Base of the registration rounds, with the timed sequence in run() and the engine's part in three
// virtual steps. Nothing is ever written to the idle or batch pairs, so the tick alone wakes a
// pass.
class RegRound : public Round {
 public:
  explicit RegRound(size_t registered) {
    // The pipe is made last and only if both sets of pairs were; otherwise tick_ keeps its -1
    // entries, which the destructor skips.
    if (!make_pairs(idle_, registered, true) || !make_pairs(batch_, kBatch, true) ||
        ::pipe(tick_) != 0) {
      error = "socketpair failed (descriptor limit?)";
      return;
    }
    units = kBatch;
  }
  ~RegRound() override {
    close_pairs(idle_);
    close_pairs(batch_);
    if (tick_[0] >= 0) ::close(tick_[0]);
    if (tick_[1] >= 0) ::close(tick_[1]);
  }
  int64_t run() override {
    int64_t t0 = now_ns();
    add_batch();
    // An engine that holds back its registration changes until the next wait pays for them here,
    // inside the timed span. The pass after the removal does the same for the unregistering.
    pass();
    remove_batch();
    pass();
    return now_ns() - t0;
  }

 protected:
  virtual void add_batch() = 0;
  virtual void remove_batch() = 0;
  virtual void pass() = 0;  // one pass; the tick (always writable) makes it return
  std::vector<Pair> idle_;
  std::vector<Pair> batch_;
  // Nobody writes to this pipe, so its write end, tick_[1], never fills up and is ready for output
  // in every pass.
  int tick_[2] = {-1, -1};
};

class Ticker : public FdHandler {
 public:
  Ticker(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  // Uses the multiplexer, so a Ticker has to be destroyed before it. The descriptor itself is left
  // for RegRound to close.
  ~Ticker() override {
    multiplexer->unregister_fd(this);
    fd = -1;
  }
  void process(int) override { multiplexer->running = false; }
};

class TarvexReg : public RegRound {
 public:
  explicit TarvexReg(size_t registered) : RegRound(registered) {
    if (!error.empty()) return;
    for (const Pair& p : idle_) idle_h_.add(new IdleHandler(p.rd, &idle_h_.mux));
    // Created here but not registered, so the timed part covers registration without the
    // allocation of the handlers.
    for (const Pair& p : batch_) batch_h_.emplace_back(new IdleHandler(p.rd, &idle_h_.mux));
    ticker_ = std::make_unique<Ticker>(tick_[1], &idle_h_.mux);
    idle_h_.mux.register_fd(ticker_.get(), POLLOUT);
    // An untimed first pass, so that the cost of first waiting on the idle registrations does not
    // fall into the first measured run.
    pass();
  }
  ~TarvexReg() override {
    // The ticker goes first, while the multiplexer in idle_h_ exists. After a failed set-up it is
    // null and batch_h_ is empty, so this body does nothing.
    ticker_.reset();
    for (auto& h : batch_h_) {
      idle_h_.mux.unregister_fd(h.get());
      h->fd = -1;
    }
  }

 private:
  void add_batch() override {
    for (auto& h : batch_h_) idle_h_.mux.register_fd(h.get(), POLLIN);
  }
  void remove_batch() override {
    for (auto& h : batch_h_) idle_h_.mux.unregister_fd(h.get());
  }
  void pass() override { idle_h_.run(); }
  TarvexLoop<IdleHandler> idle_h_;
  std::vector<std::unique_ptr<IdleHandler>> batch_h_;
  std::unique_ptr<Ticker> ticker_;
};

// Empty on purpose: EVLOOP_ONCE already makes the loop return after one round of callbacks.
void on_ev_tick(evutil_socket_t, short, void*) {}

class EventReg : public RegRound {
 public:
  EventReg(size_t registered, bool poll) : RegRound(registered) {
    if (!error.empty()) return;
    base_ = new_event_base(poll);
    if (base_ == nullptr) {
      error = "libevent backend not available";
      return;
    }
    for (const Pair& p : idle_) {
      event* ev = event_new(base_, p.rd, EV_READ | EV_PERSIST, on_ev_idle, nullptr);
      event_add(ev, nullptr);
      idle_ev_.push_back(ev);
    }
    for (const Pair& p : batch_) {
      // event_new() without event_add(): the event exists but is not pending until add_batch().
      batch_ev_.push_back(event_new(base_, p.rd, EV_READ | EV_PERSIST, on_ev_idle, nullptr));
    }
    tick_ev_ = event_new(base_, tick_[1], EV_WRITE | EV_PERSIST, on_ev_tick, nullptr);
    event_add(tick_ev_, nullptr);
    pass();
  }
  ~EventReg() override {
    for (event* ev : idle_ev_) event_free(ev);
    for (event* ev : batch_ev_) event_free(ev);
    if (tick_ev_ != nullptr) event_free(tick_ev_);
    if (base_ != nullptr) event_base_free(base_);
  }

 private:
  void add_batch() override {
    for (event* ev : batch_ev_) event_add(ev, nullptr);
  }
  void remove_batch() override {
    for (event* ev : batch_ev_) event_del(ev);
  }
  // Blocks until some event is active, runs the active callbacks and returns; the writable tick
  // means it does not block for long.
  void pass() override { event_base_loop(base_, EVLOOP_ONCE); }
  event_base* base_ = nullptr;
  std::vector<event*> idle_ev_;
  std::vector<event*> batch_ev_;
  event* tick_ev_ = nullptr;
};

void on_uv_tick(uv_poll_t* h, int, int) {
  uv_stop(h->loop);
}

class UvReg : public RegRound {
 public:
  explicit UvReg(size_t registered)
      : RegRound(registered), idle_h_(idle_.size()), batch_h_(batch_.size()) {
    uv_loop_init(&loop_);
    if (!error.empty()) return;
    for (size_t i = 0; i < idle_.size(); ++i) {
      uv_poll_init(&loop_, &idle_h_[i], idle_[i].rd);
      uv_poll_start(&idle_h_[i], UV_READABLE, on_uv_idle);
    }
    // Initialised once and left stopped; the timed steps only start and stop these handles.
    for (size_t i = 0; i < batch_.size(); ++i) uv_poll_init(&loop_, &batch_h_[i], batch_[i].rd);
    uv_poll_init(&loop_, &tick_h_, tick_[1]);
    uv_poll_start(&tick_h_, UV_WRITABLE, on_uv_tick);
    inited_ = true;
    pass();
  }
  ~UvReg() override {
    // After a failed set-up the handles were never initialised and must not be passed to
    // uv_close(); only the loop is closed then.
    if (inited_) {
      for (auto& h : idle_h_) uv_close(reinterpret_cast<uv_handle_t*>(&h), nullptr);
      for (auto& h : batch_h_) uv_close(reinterpret_cast<uv_handle_t*>(&h), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(&tick_h_), nullptr);
      uv_run(&loop_, UV_RUN_DEFAULT);
    }
    uv_loop_close(&loop_);
  }

 private:
  void add_batch() override {
    for (auto& h : batch_h_) uv_poll_start(&h, UV_READABLE, on_uv_idle);
  }
  void remove_batch() override {
    for (auto& h : batch_h_) uv_poll_stop(&h);
  }
  void pass() override { uv_run(&loop_, UV_RUN_ONCE); }
  uv_loop_t loop_;
  std::vector<uv_poll_t> idle_h_;
  std::vector<uv_poll_t> batch_h_;
  uv_poll_t tick_h_;
  bool inited_ = false;
};

class RawReg : public RegRound {
 public:
  explicit RawReg(size_t registered) : RegRound(registered) {
    // The tick comes first and the batch is appended last, so remove_batch() can simply cut off
    // the tail. With 1000 idle pairs the array goes from 1001 entries to 1101 and back.
    fds_.push_back(pollfd{tick_[1], POLLOUT, 0});
    for (const Pair& p : idle_) fds_.push_back(pollfd{p.rd, POLLIN, 0});
  }

 private:
  void add_batch() override {
    for (const Pair& p : batch_) fds_.push_back(pollfd{p.rd, POLLIN, 0});
  }
  // Valid only straight after add_batch(); a second call in a row would cut idle entries.
  // Shrinking keeps the vector's capacity, so later rounds append without allocating.
  void remove_batch() override { fds_.resize(fds_.size() - batch_.size()); }
  void pass() override { poll(fds_.data(), fds_.size(), -1); }
  std::vector<pollfd> fds_;
};

}  // namespace

void register_scale() {
  bool first = true;
  for (size_t idle : {0, 1000}) {
    // The 4000 trips are the total for all 8 clients, about 500 each; ServiceRound replaces them
    // by 64 in a tiny run.
    register_workload(WorkloadSetup{"service", "idle:" + std::to_string(idle),
                                    [idle](Engine e) { return make_service(e, idle, 4000); }, 0,
                                    first});
    first = false;
  }
  auto* kept = benchmark::RegisterBenchmark("paired/service_kept/idle:1000", run_service_kept);
  kept->UseManualTime()->Unit(benchmark::kMillisecond);
  // Two rounds are enough to run each of the two service orders once. An iteration count given in
  // the options is applied afterwards and replaces this one.
  if (options().tiny) kept->Iterations(2);
  if (options().iterations) kept->Iterations(options().iterations);
  register_workload(WorkloadSetup{"regcost", "registered:1000",
                                  [](Engine e) {
                                    return make_engine_round<TarvexReg, EventReg, UvReg, RawReg>(
                                        e, size_t{1000});
                                  },
                                  0, true});
}

}  // namespace bench
