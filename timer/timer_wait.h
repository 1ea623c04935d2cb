// SPDX-License-Identifier: Apache-2.0
// What the event loop needs from the timers besides the public interface.
#ifndef TARVEX_TIMER_WAIT_H
#define TARVEX_TIMER_WAIT_H

#include <time.h>

#include <cstddef>

class TimerManager;

namespace tarvex {

/// Set for the length of a call that runs a manager's timers, and told when
/// that manager is destroyed meanwhile: a timer callback may delete the loop
/// that owns it, and the calls under way must then return without touching
/// it again. Links into a per-thread list, so it never outlives its scope.
class TimerRunWatch {
 public:
  explicit TimerRunWatch(const TimerManager& manager);
  ~TimerRunWatch();
  TimerRunWatch(const TimerRunWatch&) = delete;
  TimerRunWatch& operator=(const TimerRunWatch&) = delete;

  /// The manager has been destroyed since the watch was set.
  bool manager_gone() const { return gone_; }

  /// Tells every watch of `manager` on this thread (its destructor calls it).
  static void mark_gone(const TimerManager* manager);

  /// A run on this thread is calling the callback of the timer whose record
  /// is `timer` (a debug build's run notes it in `calling`).
  static bool is_calling(const void* timer);

  /// The record of the timer whose callback the run is calling; set by a
  /// debug build only, to catch it handed back to insert_timer.
  const void* calling = nullptr;

 private:
  const TimerManager* manager_;
  bool gone_;
  TimerRunWatch* outer_;
};

/// In a debug build, this many of the timers that went last on a thread keep
/// their records out of reuse, so that a stale handle to one of them passed
/// back to del_timer or set_new_due_time is caught (logged, then abort)
/// instead of deleting or moving the timer that got the record.
constexpr size_t kStaleHandleWindow = 256;

/// The wait from `now` until `due` in whole milliseconds, rounded up, so that
/// a poll with this timeout never ends before `due`: 0 when `due` has come,
/// at most INT_MAX. next_time reports the same wait truncated, as documented;
/// a loop that waited that long would wake up to a millisecond early and poll
/// again and again without waiting until the timer is due.
int wait_ms_rounded_up(const timespec& due, const timespec& now);

}  // namespace tarvex

#endif  // TARVEX_TIMER_WAIT_H
