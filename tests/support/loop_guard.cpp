// SPDX-License-Identifier: Apache-2.0
#include "loop_guard.h"

#include <time.h>

namespace tarvex::test {

LoopGuard::LoopGuard(Multiplexer& loop, unsigned int limit_ms)
    : loop_(loop), timer_(loop.timers.create_timer(limit_ms, &LoopGuard::fire, this)) {}

LoopGuard::~LoopGuard() {
  disarm();
}

// Nulling the handle makes a second call, such as the destructor's after an explicit disarm, do
// nothing.
void LoopGuard::disarm() {
  if (timer_ != nullptr) loop_.timers.del_timer(timer_);
  timer_ = nullptr;
}

void LoopGuard::fire(void* self) {
  auto* guard = static_cast<LoopGuard*>(self);
  guard->timer_ = nullptr;  // a fired timer's handle is stale
  guard->fired_ = true;
  guard->loop_.running = false;
}

bool run_loop(Multiplexer& loop, unsigned int limit_ms) {
  LoopGuard guard(loop, limit_ms);
  loop.running = true;
  loop.run();
  return !guard.fired();
}

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // 2 s and 345678901 ns give 2345; the LL factor keeps the product in long long even where time_t
  // is 32 bits.
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

bool run_until(Multiplexer& loop, const std::function<bool()>& done, int timeout_ms) {
  struct Tick {
    Multiplexer* loop;
    const std::function<bool()>* done;
    long long deadline;
    bool held;
    static void check(void* p) {
      Tick* t = static_cast<Tick*>(p);
      t->held = (*t->done)();
      // The condition is tested before the deadline, so one that holds on the last tick still
      // counts, and even a zero timeout gets one check.
      if (t->held || now_ms() >= t->deadline) {
        t->loop->running = false;
        return;
      }
      // Each check arms its successor, so at most one tick is pending at a time.
      t->loop->timers.create_timer(1, check, t);
    }
  } tick{&loop, &done, now_ms() + timeout_ms, false};
  loop.running = true;
  loop.timers.create_timer(0, Tick::check, &tick);
  loop.run();
  // Stopped from inside by something else: no tick may outlive this frame.
  loop.timers.del_timer(&Tick::check);
  return tick.held;
}

void run_for(Multiplexer& loop, int ms) {
  // A condition that never holds leaves the deadline as the only end from here, so the result is
  // dropped.
  run_until(
      loop, [] { return false; }, ms);
}

}  // namespace tarvex::test
