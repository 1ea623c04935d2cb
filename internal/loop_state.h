// SPDX-License-Identifier: Apache-2.0
// What the library keeps about one loop beside the Multiplexer itself: its
// figures and its slow-callback watch. The Multiplexer's layout is fixed, so
// the record lives in a table keyed by the loop's address, made on the first
// run() (or the first LoopInspect call that sets something) and dropped by
// ~Multiplexer.
//
// run() looks its record up once per call and keeps a LoopRun for as long as
// it runs: the passes and the calls then touch the record directly. A record
// dropped while a run of its loop is still under way (the loop destroyed from
// one of its own callbacks) is freed when that run ends.
//
// Timer callbacks are called by TimerManager::run, which does not know its
// loop: the innermost LoopRun of the thread is found through one
// thread-local pointer, and the timers are the loop's own when they are that
// run's loop's `timers`.
#ifndef TARVEX_INTERNAL_LOOP_STATE_H
#define TARVEX_INTERNAL_LOOP_STATE_H

#include <tarvex/fd_handler.h>
#include <tarvex/loop_inspect.h>
#include <tarvex/timer_manager.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "internal/sys_calls.h"
#include "internal/throttle.h"

class Multiplexer;

namespace tarvex::internal {

// The clock of the figures and the watch: the monotonic clock as the kernel
// last ticked it. Reading it costs a fifth of a full reading (no hardware
// counter is read), which matters at two readings a pass; its steps are a
// tick (1 to 10 ms), so one short span reads 0 or a tick, while sums over
// many passes come out right, and a watch of 100 ms is told within a tick.
constexpr clockid_t kLoopClock = CLOCK_MONOTONIC_COARSE;

struct LoopState {
  explicit LoopState(const Multiplexer* l) : loop(l) {}
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;

  const Multiplexer* loop;
  std::atomic<int64_t> watch_ns{0};  // 0: the watch is off
  LoopFigures figures{};
  // The last point up to which time was shared out between waiting and
  // working, on kLoopClock; not valid while have_mark is clear.
  int64_t mark_ns = 0;
  bool have_mark = false;
  LineThrottle slow_lines;
  int runs = 0;          // run() calls under way
  bool dropped = false;  // ~Multiplexer has gone by; freed by the last run

  bool watching() const { return watch_ns.load(std::memory_order_relaxed) != 0; }

  // Around the wait of each pass: two clock readings a pass.
  void before_wait() {
    ++figures.passes;
    share_out(&figures.work_ns);
  }
  void after_wait() { share_out(&figures.wait_ns); }

  // Adds the time since the mark to `*into` and moves the mark to now.
  void share_out(uint64_t* into) {
    timespec t = {};
    if (sys::calls.clock_gettime(kLoopClock, &t) != 0) {
      have_mark = false;
      return;
    }
    int64_t now = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    if (have_mark && now > mark_ns) *into += static_cast<uint64_t>(now - mark_ns);
    mark_ns = now;
    have_mark = true;
  }

  // A handler's call or a timer's call under the watch.
  void timed_process(FdHandler* handler, int events);
  void timed_timer(const TimerManager::Timer* timer);
};

// The record of `loop`, made when there is none. Takes a lock.
LoopState* loop_state(const Multiplexer* loop);
// The record of `loop`, or null. Takes a lock.
LoopState* find_loop_state(const Multiplexer* loop);
// Drops the record of `loop`, if any; from ~Multiplexer.
void drop_loop_state(const Multiplexer* loop);

class LoopRun;
extern thread_local LoopRun* t_innermost_run;

// One run() call of a loop.
class LoopRun {
 public:
  explicit LoopRun(const Multiplexer* loop, const TimerManager* timers);
  ~LoopRun();
  LoopRun(const LoopRun&) = delete;
  LoopRun& operator=(const LoopRun&) = delete;

  LoopState& state;
  const TimerManager* const timers;

 private:
  LoopRun* outer_;
};

// Calls a due timer's callback: counted and, under the watch, timed when the
// timers are those of the loop the thread is running.
inline void call_timer(const TimerManager* timers, const TimerManager::Timer* timer) {
  LoopRun* run = t_innermost_run;
  if (run == nullptr || run->timers != timers) {
    timer->callback(timer->data);
    return;
  }
  LoopState& s = run->state;
  ++s.figures.timers_fired;
  if (!s.watching()) {
    timer->callback(timer->data);
  } else {
    s.timed_timer(timer);
  }
}

}  // namespace tarvex::internal

#endif  // TARVEX_INTERNAL_LOOP_STATE_H
