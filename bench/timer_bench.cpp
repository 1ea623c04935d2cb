// SPDX-License-Identifier: Apache-2.0
// Timers.
//
// create+fire: K one-shot timers with pseudo-random delays of 0 to 3 ms are
// created in a loop, the benchmark waits until all of them are due, and one
// run of the loop fires them all. Each round does this in 512/K loops side by
// side. Only the creating and the firing are timed (manual time); the wait is
// not. The figure is time per timer.
//
// churn: K timers with delays of 10 to 20 s stay pending; each round creates
// 1000 more timers, one at a time, with delays in the same range and deletes
// each again at once. The figure is time per create+delete.
//
// The raw engine is the same sorted-list algorithm written plainly: a
// std::list of heap records ordered by due time on CLOCK_BOOTTIME, insertion
// walking from the front, equal due times first-in first-out, run by a poll(2)
// loop.
#include <event2/event.h>
#include <poll.h>
#include <tarvex/multiplexer.h>
#include <tarvex/timer_manager.h>
#include <uv.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "looper_engines.h"

namespace bench {
namespace {

constexpr unsigned kFireSpreadMs = 4;  // create+fire delays are 0 .. kFireSpreadMs-1
constexpr unsigned kChurnLoMs = 10000;
constexpr unsigned kChurnHiMs = 20000;
constexpr size_t kDelayPool = 4096;

struct Fired {
  size_t count = 0;
  size_t target = 0;
};

// --- The plain sorted list.
class PlainTimers {
 public:
  struct Rec {
    timespec due;
    void (*callback)(void*);
    void* data;
  };

  ~PlainTimers() {
    for (Rec* r : list_) delete r;
  }

  Rec* create(unsigned ms, void (*cb)(void*), void* data) {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    Rec* r = new Rec{add_ms(now, ms), cb, data};
    auto it = list_.begin();
    while (it != list_.end() && !earlier(r->due, (*it)->due)) ++it;
    list_.insert(it, r);
    return r;
  }

  void remove(Rec* r) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (*it == r) {
        list_.erase(it);
        delete r;
        return;
      }
    }
  }

  // Poll timeout in ms until the first due time (-1: nothing pending).
  int timeout() const {
    if (list_.empty()) return -1;
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const timespec& d = list_.front()->due;
    long ms = (d.tv_sec - now.tv_sec) * 1000 + (d.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<int>(ms);
  }
  // The wait rounded up: a loop that sleeps between expiries (the daemon
  // shape) would spin through the last millisecond on the truncated one.
  int wait_ms() const {
    if (list_.empty()) return -1;
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const timespec& d = list_.front()->due;
    long ns = (d.tv_sec - now.tv_sec) * 1000000000L + (d.tv_nsec - now.tv_nsec);
    return ns <= 0 ? 0 : static_cast<int>((ns + 999999) / 1000000);
  }

  void run() {
    if (list_.empty()) return;
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    while (!list_.empty() && !earlier(now, list_.front()->due)) {
      Rec* r = list_.front();
      list_.pop_front();
      r->callback(r->data);
      delete r;
    }
  }

 private:
  static timespec add_ms(timespec t, unsigned ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec > 999999999L) {
      t.tv_sec += 1;
      t.tv_nsec -= 1000000000L;
    }
    return t;
  }
  static bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }
  std::list<Rec*> list_;
};

// --- The same due-ordered list on pooled nodes: an intrusive doubly linked
// list whose records come from a free list and go back to it, so that a
// timer costs no allocation. Insertion looks for the place from the back, as
// the library does; equal due times first in, first out.
class PooledTimers {
 public:
  struct Rec {
    timespec due;
    void (*callback)(void*);
    void* data;
    Rec* prev;
    Rec* next;
  };

  PooledTimers() { head_.prev = head_.next = &head_; }
  ~PooledTimers() {
    for (Rec* r = head_.next; r != &head_;) {
      Rec* next = r->next;
      release(r);
      r = next;
    }
  }
  PooledTimers(const PooledTimers&) = delete;
  PooledTimers& operator=(const PooledTimers&) = delete;

  Rec* create(unsigned ms, void (*cb)(void*), void* data) {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    Rec* r = acquire();
    r->due = add_ms(now, ms);
    r->callback = cb;
    r->data = data;
    Rec* at = head_.prev;  // insert behind `at`
    while (at != &head_ && earlier(r->due, at->due)) at = at->prev;
    r->prev = at;
    r->next = at->next;
    at->next->prev = r;
    at->next = r;
    return r;
  }

  void remove(Rec* r) {
    unlink(r);
    release(r);
  }

  int timeout() const {
    if (head_.next == &head_) return -1;
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const timespec& d = head_.next->due;
    long ns = (d.tv_sec - now.tv_sec) * 1000000000L + (d.tv_nsec - now.tv_nsec);
    return ns <= 0 ? 0 : static_cast<int>((ns + 999999) / 1000000);
  }
  int wait_ms() const { return timeout(); }

  void run() {
    if (head_.next == &head_) return;
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    while (head_.next != &head_ && !earlier(now, head_.next->due)) {
      Rec* r = head_.next;
      unlink(r);
      r->callback(r->data);
      release(r);
    }
  }

 private:
  static void unlink(Rec* r) {
    r->prev->next = r->next;
    r->next->prev = r->prev;
  }
  Rec* acquire() {
    if (free_.empty()) {
      blocks_.emplace_back(new Rec[kBlock]);
      for (size_t i = 0; i < kBlock; ++i) free_.push_back(&blocks_.back()[i]);
    }
    Rec* r = free_.back();
    free_.pop_back();
    return r;
  }
  void release(Rec* r) { free_.push_back(r); }
  static timespec add_ms(timespec t, unsigned ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec > 999999999L) {
      t.tv_sec += 1;
      t.tv_nsec -= 1000000000L;
    }
    return t;
  }
  static bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }
  static constexpr size_t kBlock = 256;
  Rec head_{};
  std::vector<Rec*> free_;
  std::vector<std::unique_ptr<Rec[]>> blocks_;
};

// A fired timer; the callbacks stop their engine's loop on the last one.
struct FireCtx {
  Fired fired;
  Multiplexer* mux = nullptr;
  event_base* base = nullptr;
  uv_loop_t* loop = nullptr;
  bool stop = false;  // also ends the Looper's pollOnce loop
};

void count_fire(FireCtx* c) {
  if (++c->fired.count == c->fired.target) {
    c->stop = true;
    if (c->mux != nullptr) c->mux->running = false;
    if (c->base != nullptr) event_base_loopbreak(c->base);
    if (c->loop != nullptr) uv_stop(c->loop);
  }
}

void on_fire(void* arg) {
  count_fire(static_cast<FireCtx*>(arg));
}
void on_event_fire(evutil_socket_t, short, void* arg) {
  count_fire(static_cast<FireCtx*>(arg));
}
void on_uv_fire(uv_timer_t* t) {
  count_fire(static_cast<FireCtx*>(t->data));
}
void on_never(void*) {}
void on_event_never(evutil_socket_t, short, void*) {}
void on_uv_never(uv_timer_t*) {}

timeval to_timeval(unsigned ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return tv;
}

// One loop with its own timers. A round creates k timers in every instance,
// waits until all are due and then fires the instances one after the other,
// so that the first code to run after the wait (which finds caches and
// branch predictors cold) is charged once per round, not once per k timers.
class FireLoop {
 public:
  virtual ~FireLoop() = default;
  virtual void create(const unsigned* delays, size_t k) = 0;
  virtual void fire() = 0;
  FireCtx ctx;
};

class TarvexFire : public FireLoop {
 public:
  TarvexFire() { ctx.mux = &mux_; }
  void create(const unsigned* delays, size_t k) override {
    for (size_t i = 0; i < k; ++i) mux_.timers.create_timer(delays[i], on_fire, &ctx);
  }
  void fire() override {
    mux_.running = true;
    mux_.run();
  }

 private:
  Multiplexer mux_;
};

// event_base_once is libevent's one-shot timer: it allocates the event and
// frees it after the callback.
class EventFire : public FireLoop {
 public:
  explicit EventFire(event_base* base) { ctx.base = base; }
  ~EventFire() override { event_base_free(ctx.base); }
  void create(const unsigned* delays, size_t k) override {
    for (size_t i = 0; i < k; ++i) {
      timeval tv = to_timeval(delays[i]);
      event_base_once(ctx.base, -1, EV_TIMEOUT, on_event_fire, &ctx, &tv);
    }
  }
  void fire() override { event_base_dispatch(ctx.base); }
};

// libuv leaves timer storage to its user: the handles are made once and
// started again each round.
class UvFire : public FireLoop {
 public:
  explicit UvFire(size_t k) : timers_(k) {
    uv_loop_init(&loop_);
    ctx.loop = &loop_;
    for (uv_timer_t& t : timers_) {
      uv_timer_init(&loop_, &t);
      t.data = &ctx;
    }
  }
  ~UvFire() override {
    for (uv_timer_t& t : timers_) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
  void create(const unsigned* delays, size_t k) override {
    for (size_t i = 0; i < k; ++i) uv_timer_start(&timers_[i], on_uv_fire, delays[i], 0);
  }
  void fire() override { uv_run(&loop_, UV_RUN_DEFAULT); }

 private:
  uv_loop_t loop_;
  std::vector<uv_timer_t> timers_;
};

// Android's Looper: each timer is a delayed message to one handler.
class LooperFire : public FireLoop {
 public:
  explicit LooperFire(std::unique_ptr<LooperLoop> looper) : looper_(std::move(looper)) {
    looper_->on_message = [](void* arg, int) { count_fire(static_cast<FireCtx*>(arg)); };
    looper_->arg = &ctx;
  }
  void create(const unsigned* delays, size_t k) override {
    for (size_t i = 0; i < k; ++i) looper_->send_delayed(delays[i], 0);
  }
  void fire() override {
    while (!ctx.stop) looper_->poll_once(-1);
  }

 private:
  std::unique_ptr<LooperLoop> looper_;
};

class RawFire : public FireLoop {
 public:
  void create(const unsigned* delays, size_t k) override {
    for (size_t i = 0; i < k; ++i) timers_.create(delays[i], on_fire, &ctx);
  }
  void fire() override {
    while (!ctx.stop) {
      poll(nullptr, 0, timers_.timeout());
      timers_.run();
    }
  }

 private:
  PlainTimers timers_;
};

class PooledFire : public FireLoop {
 public:
  void create(const unsigned* delays, size_t k) override {
    for (size_t i = 0; i < k; ++i) timers_.create(delays[i], on_fire, &ctx);
  }
  void fire() override {
    while (!ctx.stop) {
      poll(nullptr, 0, timers_.timeout());
      timers_.run();
    }
  }

 private:
  PooledTimers timers_;
};

// create+fire: a round creates k timers in every loop (timed), spins until
// they are all due (not timed) and fires every loop (timed).
class FireRound : public Round {
 public:
  FireRound(Engine engine, size_t k)
      : k_(k), pool_(random_delays(kDelayPool, 0, kFireSpreadMs, 42)) {
    // Enough loops for about 512 timers per round.
    const size_t instances = options().tiny ? 2 : std::max<size_t>(1, 512 / k);
    for (size_t i = 0; i < instances; ++i) {
      switch (engine) {
        case Engine::kTarvex:
          loops_.emplace_back(new TarvexFire);
          break;
        case Engine::kEventPoll:
        case Engine::kEventEpoll: {
          event_base* base = new_event_base(engine == Engine::kEventPoll);
          if (base == nullptr) {
            error = "libevent backend not available";
            return;
          }
          loops_.emplace_back(new EventFire(base));
          break;
        }
        case Engine::kUv:
          loops_.emplace_back(new UvFire(k));
          break;
        case Engine::kRaw:
          loops_.emplace_back(new RawFire);
          break;
        case Engine::kPooled:
          loops_.emplace_back(new PooledFire);
          break;
        case Engine::kLooper: {
          std::unique_ptr<LooperLoop> looper = LooperLoop::make();
          if (looper == nullptr) {
            error = "built without the Looper";
            return;
          }
          loops_.emplace_back(new LooperFire(std::move(looper)));
          break;
        }
      }
    }
    units = static_cast<double>(k * instances);
  }

  int64_t run() override {
    int64_t t0 = now_ns();
    for (auto& loop : loops_) {
      loop->ctx.fired.count = 0;
      loop->ctx.fired.target = k_;
      loop->ctx.stop = false;
      loop->create(&pool_[at_], k_);
      at_ = (at_ + k_) % (pool_.size() - k_);
    }
    int64_t t1 = now_ns();
    // Spin rather than sleep until every timer is due: a CPU that slept comes
    // back with cold caches and a lower clock.
    const int64_t due = t1 + (kFireSpreadMs + 1) * 1000000LL;
    int64_t t2 = t1;
    while (t2 < due) t2 = now_ns();
    for (auto& loop : loops_) loop->fire();
    int64_t t3 = now_ns();
    for (auto& loop : loops_) {
      if (loop->ctx.fired.count != k_) error = "not every timer fired exactly once";
    }
    return (t1 - t0) + (t3 - t2);
  }

 private:
  size_t k_;
  std::vector<unsigned> pool_;
  size_t at_ = 0;
  std::vector<std::unique_ptr<FireLoop>> loops_;
};

// churn: k timers pending; a round makes kChurnOps creates and deletes.
constexpr int kChurnOps = 1000;

class ChurnRound : public Round {
 public:
  explicit ChurnRound(size_t k)
      : k_(k),
        pending_(random_delays(k, kChurnLoMs, kChurnHiMs, 7)),
        pool_(random_delays(kDelayPool, kChurnLoMs, kChurnHiMs, 99)) {
    units = kChurnOps;
  }
  int64_t run() override {
    int64_t t0 = now_ns();
    for (int i = 0; i < kChurnOps; ++i) {
      churn(pool_[at_]);
      at_ = (at_ + 1) % pool_.size();
    }
    return now_ns() - t0;
  }

 protected:
  virtual void churn(unsigned delay) = 0;
  size_t k_;
  std::vector<unsigned> pending_;

 private:
  std::vector<unsigned> pool_;
  size_t at_ = 0;
};

class TarvexChurn : public ChurnRound {
 public:
  explicit TarvexChurn(size_t k) : ChurnRound(k) {
    for (unsigned d : pending_) mux_.timers.create_timer(d, on_never, nullptr);
  }
  void finish() override {
    if (mux_.timers.timer_list.size() != k_) error = "churn left the list changed";
  }

 private:
  void churn(unsigned delay) override {
    TimerManager::Timer* t = mux_.timers.create_timer(delay, on_never, nullptr);
    mux_.timers.del_timer(t);
  }
  Multiplexer mux_;
};

class EventChurn : public ChurnRound {
 public:
  EventChurn(size_t k, bool poll) : ChurnRound(k) {
    base_ = new_event_base(poll);
    if (base_ == nullptr) {
      error = "libevent backend not available";
      return;
    }
    for (unsigned d : pending_) {
      event* ev = evtimer_new(base_, on_event_never, nullptr);
      timeval tv = to_timeval(d);
      evtimer_add(ev, &tv);
      held_.push_back(ev);
    }
  }
  ~EventChurn() override {
    for (event* ev : held_) event_free(ev);
    if (base_ != nullptr) event_base_free(base_);
  }

 private:
  void churn(unsigned delay) override {
    event* ev = evtimer_new(base_, on_event_never, nullptr);
    timeval tv = to_timeval(delay);
    evtimer_add(ev, &tv);
    event_free(ev);
  }
  event_base* base_ = nullptr;
  std::vector<event*> held_;
};

class UvChurn : public ChurnRound {
 public:
  explicit UvChurn(size_t k) : ChurnRound(k), held_(k + 1) {
    uv_loop_init(&loop_);
    for (size_t i = 0; i < k; ++i) {
      uv_timer_init(&loop_, &held_[i]);
      uv_timer_start(&held_[i], on_uv_never, pending_[i], 0);
    }
    uv_timer_init(&loop_, &held_[k]);
  }
  ~UvChurn() override {
    for (uv_timer_t& t : held_) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }

 private:
  void churn(unsigned delay) override {
    uv_timer_start(&held_[k_], on_uv_never, delay, 0);
    uv_timer_stop(&held_[k_]);
  }
  uv_loop_t loop_;
  std::vector<uv_timer_t> held_;
};

// The Looper keeps its messages in a vector sorted by time; the k pending are
// message 0, the churned one message 1, removed by what it is.
class LooperChurn : public ChurnRound {
 public:
  LooperChurn(size_t k, std::unique_ptr<LooperLoop> looper)
      : ChurnRound(k), looper_(std::move(looper)) {
    looper_->on_message = [](void*, int) {};
    for (unsigned d : pending_) looper_->send_delayed(d, 0);
  }

 private:
  void churn(unsigned delay) override {
    looper_->send_delayed(delay, 1);
    looper_->remove(1);
  }
  std::unique_ptr<LooperLoop> looper_;
};

class PooledChurn : public ChurnRound {
 public:
  explicit PooledChurn(size_t k) : ChurnRound(k) {
    for (unsigned d : pending_) timers_.create(d, on_never, nullptr);
  }

 private:
  void churn(unsigned delay) override { timers_.remove(timers_.create(delay, on_never, nullptr)); }
  PooledTimers timers_;
};

class RawChurn : public ChurnRound {
 public:
  explicit RawChurn(size_t k) : ChurnRound(k) {
    for (unsigned d : pending_) timers_.create(d, on_never, nullptr);
  }

 private:
  void churn(unsigned delay) override {
    PlainTimers::Rec* r = timers_.create(delay, on_never, nullptr);
    timers_.remove(r);
  }
  PlainTimers timers_;
};

// move: k timers pending with delays of 10 to 20 s; a round moves 1000 of them,
// picked pseudo-randomly (the same sequence for every engine), to 20 s from
// now, the latest due time: the idle timer of whichever client sent a message
// pushed back.
constexpr int kMoveOps = 1000;
constexpr unsigned kMoveToMs = kChurnHiMs;

class MoveRound : public Round {
 public:
  explicit MoveRound(size_t k)
      : k_(k),
        pending_(random_delays(k, kChurnLoMs, kChurnHiMs, 11)),
        picks_(random_delays(kDelayPool, 0, static_cast<unsigned>(k), 13)) {
    units = kMoveOps;
  }
  int64_t run() override {
    int64_t t0 = now_ns();
    for (int i = 0; i < kMoveOps; ++i) {
      move(picks_[at_]);
      at_ = (at_ + 1) % picks_.size();
    }
    return now_ns() - t0;
  }

 protected:
  virtual void move(size_t i) = 0;
  size_t k_;
  std::vector<unsigned> pending_;

 private:
  std::vector<unsigned> picks_;  // which timer each move takes
  size_t at_ = 0;
};

class TarvexMove : public MoveRound {
 public:
  explicit TarvexMove(size_t k) : MoveRound(k) {
    for (unsigned d : pending_) held_.push_back(mux_.timers.create_timer(d, on_never, nullptr));
  }
  void finish() override {
    if (mux_.timers.timer_list.size() != k_) error = "move changed the list";
  }

 private:
  void move(size_t i) override {
    if (mux_.timers.set_new_due_time(held_[i], kMoveToMs) != 0) error = "a timer was not moved";
  }
  Multiplexer mux_;
  std::vector<TimerManager::Timer*> held_;
};

class EventMove : public MoveRound {
 public:
  EventMove(size_t k, bool poll) : MoveRound(k) {
    base_ = new_event_base(poll);
    if (base_ == nullptr) {
      error = "libevent backend not available";
      return;
    }
    for (unsigned d : pending_) {
      event* ev = evtimer_new(base_, on_event_never, nullptr);
      timeval tv = to_timeval(d);
      evtimer_add(ev, &tv);
      held_.push_back(ev);
    }
  }
  ~EventMove() override {
    for (event* ev : held_) event_free(ev);
    if (base_ != nullptr) event_base_free(base_);
  }

 private:
  void move(size_t i) override {
    timeval tv = to_timeval(kMoveToMs);
    evtimer_add(held_[i], &tv);  // a pending event is moved
  }
  event_base* base_ = nullptr;
  std::vector<event*> held_;
};

class UvMove : public MoveRound {
 public:
  explicit UvMove(size_t k) : MoveRound(k), held_(k) {
    uv_loop_init(&loop_);
    for (size_t i = 0; i < k; ++i) {
      uv_timer_init(&loop_, &held_[i]);
      uv_timer_start(&held_[i], on_uv_never, pending_[i], 0);
    }
  }
  ~UvMove() override {
    for (uv_timer_t& t : held_) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }

 private:
  void move(size_t i) override { uv_timer_start(&held_[i], on_uv_never, kMoveToMs, 0); }
  uv_loop_t loop_;
  std::vector<uv_timer_t> held_;
};

// The plain list: the record is found by a walk, erased and inserted again.
class RawMove : public MoveRound {
 public:
  explicit RawMove(size_t k) : MoveRound(k) {
    for (unsigned d : pending_) held_.push_back(timers_.create(d, on_never, nullptr));
  }

 private:
  void move(size_t i) override {
    timers_.remove(held_[i]);
    held_[i] = timers_.create(kMoveToMs, on_never, nullptr);
  }
  PlainTimers timers_;
  std::vector<PlainTimers::Rec*> held_;
};

class PooledMove : public MoveRound {
 public:
  explicit PooledMove(size_t k) : MoveRound(k) {
    for (unsigned d : pending_) held_.push_back(timers_.create(d, on_never, nullptr));
  }

 private:
  void move(size_t i) override {
    timers_.remove(held_[i]);
    held_[i] = timers_.create(kMoveToMs, on_never, nullptr);
  }
  PooledTimers timers_;
  std::vector<PooledTimers::Rec*> held_;
};

// The Looper's idiom: each timer is its own message number, taken back and
// sent again.
class LooperMove : public MoveRound {
 public:
  LooperMove(size_t k, std::unique_ptr<LooperLoop> looper)
      : MoveRound(k), looper_(std::move(looper)) {
    looper_->on_message = [](void*, int) {};
    for (size_t i = 0; i < k; ++i) looper_->send_delayed(pending_[i], static_cast<int>(i));
  }

 private:
  void move(size_t i) override {
    looper_->remove(static_cast<int>(i));
    looper_->send_delayed(kMoveToMs, static_cast<int>(i));
  }
  std::unique_ptr<LooperLoop> looper_;
};

}  // namespace

// daemon: the shape of a daemon's loop. K timers stay pending with delays of
// 1 to 2K ms (about one expiry per millisecond), each re-armed from its own
// callback with its next delay; a round is one long run() of the loop that
// ends after kDaemonExpiries expiries, so that every timer fires after an idle
// wait in poll, with whatever the sleep left of caches and predictors. The
// figure is the CPU time of the loop's thread per expiry (the wait's system
// call and wake-up included, which every engine pays alike).
constexpr size_t kDaemonExpiries = 64;

int64_t thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class DaemonRound : public Round {
 public:
  explicit DaemonRound(size_t k)
      : k_(k),
        pool_(random_delays(kDelayPool, 1, static_cast<unsigned>(2 * k), 23)),
        target_(options().tiny ? 4 : kDaemonExpiries) {
    units = static_cast<double>(target_);
  }
  int64_t run() override {
    fired_ = 0;
    int64_t t0 = thread_cpu_ns();
    loop();
    int64_t t1 = thread_cpu_ns();
    // Timers due in the same pass as the last one fire with it.
    if (fired_ < target_) error = "the loop ended before its expiries";
    return fired_ == 0 ? 0
                       : (t1 - t0) * static_cast<int64_t>(target_) / static_cast<int64_t>(fired_);
  }

 protected:
  virtual void loop() = 0;
  unsigned next_delay() {
    unsigned d = pool_[at_];
    at_ = (at_ + 1) % pool_.size();
    return d;
  }
  // Counts an expiry: true once the round has had its expiries.
  bool last() { return ++fired_ >= target_; }
  size_t k_;

 private:
  std::vector<unsigned> pool_;
  size_t at_ = 0;
  size_t target_;
  size_t fired_ = 0;
};

class TarvexDaemon : public DaemonRound {
 public:
  explicit TarvexDaemon(size_t k) : DaemonRound(k) {
    for (size_t i = 0; i < k; ++i) mux_.timers.create_timer(next_delay(), on_timer, this);
  }

 private:
  static void on_timer(void* arg) {
    auto* self = static_cast<TarvexDaemon*>(arg);
    self->mux_.timers.create_timer(self->next_delay(), on_timer, self);
    if (self->last()) self->mux_.running = false;
  }
  void loop() override {
    mux_.running = true;
    mux_.run();
  }
  Multiplexer mux_;
};

class EventDaemon : public DaemonRound {
 public:
  EventDaemon(size_t k, bool poll) : DaemonRound(k), slots_(k) {
    base_ = new_event_base(poll);
    if (base_ == nullptr) {
      error = "libevent backend not available";
      return;
    }
    for (Slot& s : slots_) {
      s.self = this;
      s.ev = evtimer_new(base_, on_timer, &s);
      timeval tv = to_timeval(next_delay());
      evtimer_add(s.ev, &tv);
    }
  }
  ~EventDaemon() override {
    for (Slot& s : slots_) {
      if (s.ev != nullptr) event_free(s.ev);
    }
    if (base_ != nullptr) event_base_free(base_);
  }

 private:
  struct Slot {
    EventDaemon* self = nullptr;
    event* ev = nullptr;
  };
  static void on_timer(evutil_socket_t, short, void* arg) {
    Slot* s = static_cast<Slot*>(arg);
    timeval tv = to_timeval(s->self->next_delay());
    evtimer_add(s->ev, &tv);
    if (s->self->last()) event_base_loopbreak(s->self->base_);
  }
  void loop() override { event_base_dispatch(base_); }
  event_base* base_ = nullptr;
  std::vector<Slot> slots_;
};

class UvDaemon : public DaemonRound {
 public:
  explicit UvDaemon(size_t k) : DaemonRound(k), timers_(k) {
    uv_loop_init(&loop_);
    for (uv_timer_t& t : timers_) {
      uv_timer_init(&loop_, &t);
      t.data = this;
      uv_timer_start(&t, on_timer, next_delay(), 0);
    }
  }
  ~UvDaemon() override {
    for (uv_timer_t& t : timers_) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }

 private:
  static void on_timer(uv_timer_t* t) {
    auto* self = static_cast<UvDaemon*>(t->data);
    uv_timer_start(t, on_timer, self->next_delay(), 0);
    if (self->last()) uv_stop(&self->loop_);
  }
  void loop() override { uv_run(&loop_, UV_RUN_DEFAULT); }
  uv_loop_t loop_;
  std::vector<uv_timer_t> timers_;
};

// The plain and the pooled list in the same poll(2) loop.
template <class List>
class ListDaemon : public DaemonRound {
 public:
  explicit ListDaemon(size_t k) : DaemonRound(k) {
    for (size_t i = 0; i < k; ++i) timers_.create(next_delay(), on_timer, this);
  }

 private:
  static void on_timer(void* arg) {
    auto* self = static_cast<ListDaemon*>(arg);
    self->timers_.create(self->next_delay(), on_timer, self);
    if (self->last()) self->stop_ = true;
  }
  void loop() override {
    stop_ = false;
    while (!stop_) {
      poll(nullptr, 0, timers_.wait_ms());
      timers_.run();
    }
  }
  List timers_;
  bool stop_ = false;
};

void register_timers() {
  for (size_t k : {8, 64, 1000}) {
    register_workload(
        WorkloadSetup{"timer_move", "K:" + std::to_string(k),
                      [k](Engine e) {
                        if (e == Engine::kPooled) return std::unique_ptr<Round>(new PooledMove(k));
                        if (e == Engine::kLooper) {
                          std::unique_ptr<LooperLoop> looper = LooperLoop::make();
                          if (looper == nullptr) return std::unique_ptr<Round>();
                          return std::unique_ptr<Round>(new LooperMove(k, std::move(looper)));
                        }
                        return make_engine_round<TarvexMove, EventMove, UvMove, RawMove>(e, k);
                      },
                      0, k == 8, true, true});
  }
  for (size_t k : {8, 64, 1000}) {
    // The wait between creating and firing is not timed, so the round count
    // is fixed rather than grown to a minimum time.
    register_workload(
        WorkloadSetup{"timers", "K:" + std::to_string(k),
                      [k](Engine e) { return std::unique_ptr<Round>(new FireRound(e, k)); },
                      k >= 1000 ? 40 : 100, k == 8, true, true});
  }
  for (size_t k : {8, 64}) {
    register_workload(WorkloadSetup{
        "timer_daemon", "K:" + std::to_string(k),
        [k](Engine e) {
          if (e == Engine::kPooled) return std::unique_ptr<Round>(new ListDaemon<PooledTimers>(k));
          if (e == Engine::kRaw) return std::unique_ptr<Round>(new ListDaemon<PlainTimers>(k));
          return make_engine_round<TarvexDaemon, EventDaemon, UvDaemon, TarvexDaemon>(e, k);
        },
        30, k == 8, false, true});
  }
  for (size_t k : {8, 64, 1000}) {
    register_workload(
        WorkloadSetup{"timer_churn", "K:" + std::to_string(k),
                      [k](Engine e) {
                        if (e == Engine::kPooled) return std::unique_ptr<Round>(new PooledChurn(k));
                        if (e == Engine::kLooper) {
                          std::unique_ptr<LooperLoop> looper = LooperLoop::make();
                          if (looper == nullptr) return std::unique_ptr<Round>();
                          return std::unique_ptr<Round>(new LooperChurn(k, std::move(looper)));
                        }
                        return make_engine_round<TarvexChurn, EventChurn, UvChurn, RawChurn>(e, k);
                      },
                      0, k == 8, true, true});
  }
}

}  // namespace bench
