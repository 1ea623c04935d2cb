// SPDX-License-Identifier: Apache-2.0
// Runs a test's loop until a condition holds (checked every millisecond) or a
// time limit passes; true when the condition held.
#ifndef TARVEX_TESTS_SERVE_LOOP_RUNNER_H
#define TARVEX_TESTS_SERVE_LOOP_RUNNER_H

#include <tarvex/multiplexer.h>

#include <time.h>

#include <functional>

namespace tarvex::test {

inline long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

inline bool run_until(Multiplexer& loop, const std::function<bool()>& done, int timeout_ms = 5000) {
  struct Tick {
    Multiplexer* loop;
    const std::function<bool()>* done;
    long long deadline;
    bool held;
    static void check(void* p) {
      Tick* t = static_cast<Tick*>(p);
      t->held = (*t->done)();
      if (t->held || now_ms() >= t->deadline) {
        t->loop->running = false;
        return;
      }
      t->loop->timers.create_timer(1, check, t);
    }
  } tick{&loop, &done, now_ms() + timeout_ms, false};
  loop.running = true;
  loop.timers.create_timer(0, Tick::check, &tick);
  loop.run();
  return tick.held;
}

// Runs the loop for about `ms` milliseconds.
inline void run_for(Multiplexer& loop, int ms) {
  run_until(
      loop, [] { return false; }, ms);
}

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SERVE_LOOP_RUNNER_H
