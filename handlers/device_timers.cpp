// SPDX-License-Identifier: Apache-2.0
#include "handlers/device_timers.h"

#include <poll.h>

#include <tarvex/device_file_handler.h>
#include <tarvex/multiplexer.h>
#include "handlers/stream_read.h"
#include "internal/sys_calls.h"

namespace tarvex::internal {
namespace {

void resume_input(void* handler);
void after_hang_up(void* handler);

// The handler's pending timer of one kind (one per handler at most), found
// again by callback and handler in the loop's timer list: the handler has no
// member to keep its handle in.
TimerManager::Timer* find_timer(DeviceFileHandler* self, void (*callback)(void*)) {
  for (TimerManager::Timer* timer : self->multiplexer->timers.timer_list) {
    if (timer->callback == callback && timer->data == self) return timer;
  }
  return nullptr;
}

// Reading a full buffer would ask for 0 bytes, and a level-triggered poll would
// report the device on every pass: hence the pause and the resume check.
TimerManager::Timer* find_resume_timer(DeviceFileHandler* self) {
  return find_timer(self, &resume_input);
}

// The timer callback: with room again, input resumes at the next poll;
// otherwise the subclass is offered the full buffer once more and the check
// repeats. process_data comes last, as it may destroy the handler.
void resume_input(void* handler) {
  DeviceFileHandler* self = static_cast<DeviceFileHandler*>(handler);
  if (self->fd < 0) return;  // closed meanwhile; a reopen registers for input
  if (tarvex::internal::make_room(self->buffer) > 0) {
    self->add_events(POLLIN);
    return;
  }
  // Without a check to come, input goes back to being polled rather than
  // staying paused for good.
  if (!arm_resume_timer(self)) self->add_events(POLLIN);
  self->process_data(self->buffer);
}

// The timer that completes a hang-up.
TimerManager::Timer* find_hang_up_timer(DeviceFileHandler* self) {
  return find_timer(self, &after_hang_up);
}

void to_closed_and_retry(DeviceFileHandler* self);

}  // namespace

bool arm_resume_timer(DeviceFileHandler* self) {
  return find_resume_timer(self) != nullptr ||
         self->multiplexer->timers.create_timer(self->reopen_delay, &resume_input, self) != nullptr;
}

void delete_resume_timer(DeviceFileHandler* self) {
  if (TimerManager::Timer* timer = find_resume_timer(self)) {
    self->multiplexer->timers.del_timer(timer);
  }
}

void to_closed(DeviceFileHandler* self) {
  if (self->reopen_timer != nullptr) {
    self->multiplexer->timers.del_timer(self->reopen_timer);
    self->reopen_timer = nullptr;
  }
  delete_resume_timer(self);
  delete_hang_up_timer(self);
  self->multiplexer->unregister_fd(self);
  if (self->fd >= 0) {
    tarvex::sys::calls.close(self->fd);
    self->fd = -1;
  }
}

void delete_hang_up_timer(DeviceFileHandler* self) {
  if (TimerManager::Timer* timer = find_hang_up_timer(self)) {
    self->multiplexer->timers.del_timer(timer);
  }
}

namespace {

// Closes the dead descriptor and, when there is a path, opens it again
// through the retry timer, with the arguments of the last start_open.
void to_closed_and_retry(DeviceFileHandler* self) {
  to_closed(self);
  if (self->path.empty()) return;
  // Null when the clock cannot be read: the device then stays closed.
  self->reopen_timer = self->multiplexer->timers.create_timer(
      self->reopen_delay, &DeviceFileHandler::reopen_timer_func, self);
}

// The hang-up timer's callback, on the next pass of the loop: nothing to do
// when the descriptor has been closed meanwhile.
void after_hang_up(void* handler) {
  DeviceFileHandler* self = static_cast<DeviceFileHandler*>(handler);
  if (self->fd >= 0) to_closed_and_retry(self);
}

}  // namespace

// The device has gone: a hang-up or error report without input, or the end of
// its input (a pty whose master closed, an unplugged USB adapter). Polled on,
// the level-triggered loop would report it on every pass; so every event is
// withdrawn at once and, on the loop's next pass, the descriptor is closed
// and reopened by the retry timer. The pause lets a subclass whose process
// calls this one first and then deals with the hang-up itself keep its own
// policy: close_unreg, close and every open delete the pending step. A number
// poll found invalid may name another descriptor by now: it is dropped at once,
// never closed. The caller has logged the one line of the hang-up.
void hang_up(DeviceFileHandler* self, int events) {
  delete_resume_timer(self);  // it would ask for input again
  if (events & POLLNVAL) {
    self->fd = -1;
    to_closed_and_retry(self);
    return;
  }
  self->del_events(~0);
  if (find_hang_up_timer(self) == nullptr &&
      self->multiplexer->timers.create_timer(0, &after_hang_up, self) == nullptr) {
    to_closed_and_retry(self);  // no clock: no later step either
  }
}

}  // namespace tarvex::internal
