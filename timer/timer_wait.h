// SPDX-License-Identifier: Apache-2.0
// What the event loop needs from the timers besides the public interface.
#ifndef TARVEX_TIMER_WAIT_H
#define TARVEX_TIMER_WAIT_H

#include <time.h>

namespace tarvex {

/// The wait from `now` until `due` in whole milliseconds, rounded up, so that
/// a poll with this timeout never ends before `due`: 0 when `due` has come,
/// at most INT_MAX. next_time reports the same wait truncated, as documented;
/// a loop that waited that long would wake up to a millisecond early and poll
/// again and again without waiting until the timer is due.
int wait_ms_rounded_up(const timespec& due, const timespec& now);

}  // namespace tarvex

#endif  // TARVEX_TIMER_WAIT_H
