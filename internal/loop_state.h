// SPDX-License-Identifier: Apache-2.0
// What the library keeps about one loop beside the Multiplexer itself: its
// figures, its slow-callback watch and how it waits (the choice between poll
// and epoll, the epoll set). The Multiplexer's layout is fixed, so the one
// record of a loop lives in a table keyed by the loop's address, made on the
// first run() (or the first call that sets something) and dropped by
// ~Multiplexer.
//
//   LoopState* s = loop_state(loop);       // find or make
//   LoopState* s = find_loop_state(loop);  // or null
//   LoopState* s = wait_state(loop);       // find or make, its wait in use
//   drop_loop_state(loop);                 // from ~Multiplexer
//
// run() looks its record up once per call and keeps a LoopRun for as long as
// it runs: the passes and the calls then touch the record directly, and the
// loop's own calls during the run (a rebuild, an unregistration from a hook)
// find it through the thread's innermost LoopRun without the lock. A record
// dropped while a run of its loop is still under way (the loop destroyed from
// one of its own callbacks) is freed when that run ends.
//
// The wait part is in use once the loop was told how to wait or was big
// enough to consider epoll. Calls outside a run look the wait part up only
// while some loop of the process uses one (wait_states_exist(), one relaxed
// load), so a process whose loops never need it pays nothing there.
//
// Timer callbacks are called by TimerManager::run, which does not know its
// loop: the innermost LoopRun of the thread is read once per batch of due
// timers, and the timers are the loop's own when they are that run's loop's
// `timers`.
//
// Threads: the table's lock makes finding, making and dropping records safe
// from any thread, so a loop may be made on one thread and run on another. A
// record itself belongs to its loop and is used by the thread that uses the
// loop, like the loop's own members (the watch's threshold and the wait part's
// flag are atomic: they may be set from another thread).
//
// fork: the table's lock is held across fork() (pthread_atfork), so a child
// never inherits it locked, and fork_generation() changes in every child: an
// epoll set shared with the parent is seen to be the parent's and rebuilt.
#ifndef TARVEX_INTERNAL_LOOP_STATE_H
#define TARVEX_INTERNAL_LOOP_STATE_H

#include <tarvex/fd_handler.h>
#include <tarvex/loop_inspect.h>
#include <tarvex/timer_manager.h>

#include <time.h>

#include <atomic>
#include <cstdint>

#include "event/epoll_wait.h"
#include "event/handler_index.h"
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

  const Multiplexer* loop;  // null once dropped: a loop made later at the address is another
  std::atomic<int64_t> watch_ns{0};  // 0: the watch is off
  LoopFigures figures{};
  // The last point up to which time was shared out between waiting and
  // working, on kLoopClock; not valid while have_mark is clear.
  int64_t mark_ns = 0;
  bool have_mark = false;
  LineThrottle slow_lines;
  int runs = 0;          // run() calls under way
  bool dropped = false;  // ~Multiplexer has gone by; freed by the last run
  // The wait part: in use (has_wait) once wait_state() was asked for it.
  std::atomic<bool> has_wait{false};
  EpollWait wait;
  // Where each handler stands in the loop's tables; kept while the wait part
  // is in use (a loop too small for it searches its tables instead).
  HandlerIndex index;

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

  // A handler's call, counted and, under the watch, timed.
  void call_handler(FdHandler* handler, int events) {
    ++figures.events;
    if (!watching()) {
      handler->process(events);
    } else {
      timed_process(handler, events);
    }
  }

  // A handler's call or a timer's call under the watch.
  void timed_process(FdHandler* handler, int events);
  void timed_timer(const TimerManager::Timer* timer);
};

// The record of `loop`, made when there is none. Takes a lock, unless the
// thread's last call was for the same loop and no record was dropped since.
LoopState* loop_state(const Multiplexer* loop);
// The record of `loop`, or null. Takes a lock.
LoopState* find_loop_state(const Multiplexer* loop);
// Drops the record of `loop`, if any; from ~Multiplexer. One that a run() of
// the loop still holds is freed by that run when it returns.
void drop_loop_state(const Multiplexer* loop);

// The record of `loop` with its wait part in use, made when there is none.
LoopState* wait_state(const Multiplexer* loop);
// Puts the wait part of `s` in use. Takes a lock the first time.
void use_wait(LoopState* s);
// The record of `loop` when its wait part is in use, or null. As
// loop_state(), the thread's last answer is kept.
LoopState* find_wait_state(const Multiplexer* loop);

extern std::atomic<unsigned int> g_wait_states;
extern std::atomic<unsigned int> g_fork_generation;

/// False while no loop of the process uses its wait part: lookups can be
/// skipped.
inline bool wait_states_exist() {
  return g_wait_states.load(std::memory_order_relaxed) != 0;
}

/// Changes in a child at every fork() of the process.
inline unsigned int fork_generation() {
  return g_fork_generation.load(std::memory_order_relaxed);
}

/// Takes `fd` out of the loop's epoll set, if it is there, before the
/// number is closed or let go of.
void forget_loop_fd(const Multiplexer* loop, int fd);

class LoopRun;
// The thread's innermost run, read at every timer batch and at the loop's own
// calls. A plain pointer, so `__thread` (no initialisation guard, which an
// extern `thread_local` would be read through), and initial-exec where the
// C library allows it in a library loaded with dlopen (glibc; see the
// timers' thread-local in timer_manager.cpp for bionic).
#if defined(__GLIBC__)
#define TARVEX_LOOP_TLS __attribute__((tls_model("initial-exec")))
#else
#define TARVEX_LOOP_TLS
#endif
extern __thread LoopRun* t_innermost_run TARVEX_LOOP_TLS;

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

/// The record of `loop` when its wait part is in use, or null: from the
/// running loop's entry when it is that loop, from the table otherwise;
/// nothing at all is looked up while no loop of the process uses one.
inline LoopState* wait_state_if_any(const Multiplexer* loop) {
  if (!wait_states_exist()) return nullptr;
  if (LoopRun* run = t_innermost_run; run != nullptr && run->state.loop == loop) {
    return run->state.has_wait.load(std::memory_order_relaxed) ? &run->state : nullptr;
  }
  return find_wait_state(loop);
}

// The run of the loop whose timers are `timers`, when the thread's innermost
// run is that loop's; else null. Read once per batch of due timers.
inline LoopRun* timers_run(const TimerManager* timers) {
  LoopRun* run = t_innermost_run;
  return run != nullptr && run->timers == timers ? run : nullptr;
}

// Calls a due timer's callback: counted and, under the watch, timed when
// `run` (timers_run() of its manager) is not null.
inline void call_timer(LoopRun* run, const TimerManager::Timer* timer) {
  if (run == nullptr) {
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
