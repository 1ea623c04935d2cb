// SPDX-License-Identifier: Apache-2.0
// The steps DeviceFileHandler takes by timer beyond its reopen timer: the
// resume check while its buffer is full and the completion of a hang-up. Each
// handler has at most one timer of each kind; its fixed layout has no member
// for their handles, so they are found again in the loop's timer list by
// callback and handler (a handful of timers: the walk is short).
#ifndef TARVEX_HANDLERS_DEVICE_TIMERS_H
#define TARVEX_HANDLERS_DEVICE_TIMERS_H

class DeviceFileHandler;

namespace tarvex::internal {

// While the buffer is full of unread input the handler stops polling for
// input; a resume timer checks every reopen_delay ms whether the subclass has
// made room. True when a check is pending (false only when the clock cannot be
// read).
bool arm_resume_timer(DeviceFileHandler* self);
void delete_resume_timer(DeviceFileHandler* self);

// The device has gone (hang-up or error without input, or a read of 0): every
// event is withdrawn at once, and on the loop's next pass the descriptor is
// closed and reopened by the retry timer. The caller has logged the one line.
void hang_up(DeviceFileHandler* self, int events);
void delete_hang_up_timer(DeviceFileHandler* self);

// Puts a busy handler back to closed with nothing pending, so that an open on
// it leaks no descriptor and leaves no second timer running: the pending
// retry, resume and hang-up steps are deleted, the handler unregistered (also
// when only close() was called on it) and an open descriptor closed.
void to_closed(DeviceFileHandler* self);

}  // namespace tarvex::internal

#endif  // TARVEX_HANDLERS_DEVICE_TIMERS_H
