// SPDX-License-Identifier: Apache-2.0
// A time limit for a test's event loop. A test that waits for something inside
// the loop to clear `running` arms a guard, so that a fault ends the run and
// fails the test instead of hanging it; one that waits for a condition runs
// the loop until it holds.
#ifndef TARVEX_TESTS_LOOP_GUARD_H
#define TARVEX_TESTS_LOOP_GUARD_H

#include <tarvex/multiplexer.h>
#include <tarvex/timer_manager.h>

#include <functional>

namespace tarvex::test {

/// Longest a test lets a loop run before it gives up on it.
constexpr unsigned int kLoopGuardMs = 5000;

/// Arms a timer on `loop` that clears `running` after `limit_ms`, and deletes
/// it when the guard goes out of scope before it fired. The loop outlives the
/// guard.
class LoopGuard {
 public:
  explicit LoopGuard(Multiplexer& loop, unsigned int limit_ms = kLoopGuardMs);
  ~LoopGuard();
  LoopGuard(const LoopGuard&) = delete;
  LoopGuard& operator=(const LoopGuard&) = delete;

  /// False when the timer could not be created, or after disarm().
  bool armed() const { return timer_ != nullptr || fired_; }
  /// True once the limit has ended a run.
  bool fired() const { return fired_; }
  /// Deletes the timer now, as the destructor would: for a test that then
  /// checks that the loop has no timer left.
  void disarm();

 private:
  static void fire(void* self);

  Multiplexer& loop_;
  TimerManager::Timer* timer_;  // pending guard timer, null once it fired
  bool fired_ = false;
};

/// Sets `running` and runs `loop` until something inside it clears `running`,
/// or until `limit_ms` have passed. True when the loop was stopped from inside.
bool run_loop(Multiplexer& loop, unsigned int limit_ms = kLoopGuardMs);

/// Monotonic milliseconds, for a test's own deadlines.
long long now_ms();

/// Runs `loop` until `done` holds (checked every millisecond by a timer) or
/// `timeout_ms` have passed; true when `done` held.
bool run_until(Multiplexer& loop, const std::function<bool()>& done, int timeout_ms = 5000);

/// Runs `loop` for about `ms` milliseconds.
void run_for(Multiplexer& loop, int ms);

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_LOOP_GUARD_H
