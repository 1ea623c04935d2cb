// SPDX-License-Identifier: Apache-2.0
#include <tarvex/device_file_handler.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>

#include <climits>
#include <cstring>
#include <string>

#include <tarvex/multiplexer.h>
#include <tarvex/tty.h>
#include "internal/sys_calls.h"
#include "log/log_internal.h"

namespace {

constexpr uint32_t kReopenDelayMs = 100;

// Flags of every open. O_NOCTTY keeps a terminal from becoming the controlling
// terminal of a daemon that is a session leader without one (as init starts
// services); otherwise a hang-up of the line would send the daemon SIGHUP.
// O_CLOEXEC keeps a program the daemon starts from inheriting the device.
int open_flags(bool blocking) {
  return O_RDWR | O_NOCTTY | O_CLOEXEC | (blocking ? 0 : O_NONBLOCK);
}

// Free space behind the unread bytes. When there is none but the subclass has
// consumed from the front, the unread bytes are moved to the start first, so
// that "no space" always means a buffer full of unread input.
size_t make_room(DataBuffer& buf) {
  size_t room = buf.capacity - buf.offset - buf.length;
  if (room == 0 && buf.offset > 0) {
    if (buf.length > 0) memmove(buf.data, buf.data + buf.offset, buf.length);
    buf.offset = 0;
    room = buf.capacity - buf.length;
  }
  return room;
}

void resume_input(void* handler);

// While the buffer is full of unread input the handler stops polling for input
// (reading would ask for 0 bytes, and a level-triggered poll would report the
// device on every pass). A timer of this kind, one per handler at most, then
// checks every reopen_delay ms whether the subclass has made room. It is found
// again by callback and handler in the loop's timer list.
TimerManager::Timer* find_resume_timer(DeviceFileHandler* self) {
  for (TimerManager::Timer* timer : self->multiplexer->timers.timer_list) {
    if (timer->callback == &resume_input && timer->data == self) return timer;
  }
  return nullptr;
}

// True when a check is pending (false only when the clock cannot be read).
bool arm_resume_timer(DeviceFileHandler* self) {
  return find_resume_timer(self) != nullptr ||
         self->multiplexer->timers.create_timer(self->reopen_delay, &resume_input, self) != nullptr;
}

void delete_resume_timer(DeviceFileHandler* self) {
  if (TimerManager::Timer* timer = find_resume_timer(self)) {
    self->multiplexer->timers.del_timer(timer);
  }
}

// The timer callback: with room again, input resumes at the next poll;
// otherwise the subclass is offered the full buffer once more and the check
// repeats. process_data comes last, as it may destroy the handler.
void resume_input(void* handler) {
  DeviceFileHandler* self = static_cast<DeviceFileHandler*>(handler);
  if (self->fd < 0) return;  // closed meanwhile; a reopen registers for input
  if (make_room(self->buffer) > 0) {
    self->add_events(POLLIN);
    return;
  }
  // Without a check to come, input goes back to being polled rather than
  // staying paused for good.
  if (!arm_resume_timer(self)) self->add_events(POLLIN);
  self->process_data(self->buffer);
}

// Puts a busy handler back to closed with nothing pending, so that an open on
// it leaks no descriptor and leaves no second timer running: the pending
// retry is deleted, the handler unregistered (also when only close() was
// called on it) and an open descriptor closed.
void release(DeviceFileHandler* self) {
  if (self->reopen_timer != nullptr) {
    self->multiplexer->timers.del_timer(self->reopen_timer);
    self->reopen_timer = nullptr;
  }
  delete_resume_timer(self);
  self->multiplexer->unregister_fd(self);
  if (self->fd >= 0) {
    tarvex::sys::calls.close(self->fd);
    self->fd = -1;
  }
}

// Opens the path into fd and sets up a terminal; returns fd.
int open_device(DeviceFileHandler* self, bool blocking) {
  release(self);
  self->fd = tarvex::sys::calls.open(self->path.c_str(), open_flags(blocking), 0);
  if (self->fd >= 0 && self->is_tty) {
    int saved = errno;
    set_up_tty(self->fd);  // a terminal that cannot be set up is still read
    errno = saved;
  }
  return self->fd;
}

}  // namespace

DeviceFileHandler::DeviceFileHandler(const std::string& path, unsigned long size,
                                     Multiplexer* multiplexer, bool is_tty)
    : FdHandler(-1, multiplexer),
      path(path),
      reopen_nonblock(true),
      reopen_register(true),
      is_tty(is_tty),
      reopen_delay(kReopenDelayMs),
      reopen_timer(nullptr),
      buffer(size),
      callback(nullptr),
      user_data(nullptr) {}

DeviceFileHandler::~DeviceFileHandler() {
  // Deletes the pending retry and resume timers, unregisters and closes. The
  // buffer and the path free themselves; ~FdHandler then deletes a rate timer.
  release(this);
}

int DeviceFileHandler::open(bool blocking) {
  return open_device(this, blocking);
}

int DeviceFileHandler::open_reg() {
  if (open_device(this, false) >= 0) multiplexer->register_fd(this, POLLIN);
  return fd;
}

int DeviceFileHandler::start_open(bool blocking, bool reg) {
  reopen_nonblock = !blocking;
  reopen_register = reg;
  if (open_device(this, blocking) < 0) {
    TARVEX_LOG("%s: open %s failed [%d(%s)]\n", "start_open", path.c_str(), errno, strerror(errno));
    // Null when the clock cannot be read: then no further try is made.
    reopen_timer = multiplexer->timers.create_timer(reopen_delay, reopen_timer_func, this);
    return 0;
  }
  TARVEX_LOG("%s: open %s success\n", "start_open", path.c_str());
  if (reg) multiplexer->register_fd(this, POLLIN);
  if (callback != nullptr) callback(this, user_data);  // last: it may destroy us
  return 0;
}

void DeviceFileHandler::reopen_timer_func(void* handler) {
  DeviceFileHandler* self = static_cast<DeviceFileHandler*>(handler);
  self->reopen_timer = nullptr;  // fired: the timer list holds it no more
  self->start_open(!self->reopen_nonblock, self->reopen_register);
}

void DeviceFileHandler::on_reconfigured(void* handler) {
  DeviceFileHandler* self = static_cast<DeviceFileHandler*>(handler);
  if (self->fd < 0) return;
  self->close_unreg();
  self->start_open(false, true);
}

void DeviceFileHandler::register_open_notify(void (*fn)(DeviceFileHandler*, void*),
                                             void* user_data) {
  callback = fn;
  this->user_data = user_data;
}

void DeviceFileHandler::unregister_open_notify(void* user_data) {
  if (user_data != this->user_data) return;
  callback = nullptr;
  this->user_data = nullptr;
}

void DeviceFileHandler::process(int events) {
  if ((events & POLLIN) == 0) {
    int err = errno;
    TARVEX_LOG("%s: file %s unexpected event %#x [%d(%s)]\n", "process", path.c_str(),
               static_cast<unsigned>(events), err, strerror(err));
    return;
  }

  size_t room = make_room(buffer);
  if (room == 0) {
    // Full of input the subclass has already seen and left: pause input so the
    // loop does not spin on a read of 0 bytes, and hand the buffer over again
    // without reading. The resume timer restarts input once there is room;
    // without one (no clock) input is not paused.
    if (arm_resume_timer(this)) del_events(POLLIN);
    process_data(buffer);  // last: it may destroy us
    return;
  }

  ssize_t n = tarvex::sys::calls.read(fd, buffer.data + buffer.offset + buffer.length, room);
  if (n == 0) {
    int err = errno;
    TARVEX_LOG("%s: read %s return 0 [%d(%s)]\n", "process", path.c_str(), err, strerror(err));
    return;
  }
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == ENODATA) return;
    std::string text = strerror(err);  // copied: the second strerror may reuse its buffer
    int err_again = errno;
    TARVEX_LOG("%s: read %s error %d(%s) [%d(%s)]\n", "process", path.c_str(), err, text.c_str(),
               err_again, strerror(err_again));
    return;
  }

  buffer.length += static_cast<size_t>(n);
  if (rate_timer != nullptr) rate_bytes += static_cast<uint64_t>(n);
  process_data(buffer);  // last: it may destroy us
}

void DeviceFileHandler::rate_stat() {
  double rate = static_cast<double>(rate_bytes) / (rate_period / 1000.0);
  // Converting a value outside unsigned int is undefined: saturate instead. A
  // period of 0 gives infinity (saturated) or, with nothing counted, NaN (0).
  unsigned int shown;
  if (!(rate >= 0.0)) {
    shown = 0;
  } else if (rate >= 4294967296.0) {
    shown = UINT_MAX;
  } else {
    shown = static_cast<unsigned int>(rate);
  }
  TARVEX_LOG("%s: %s rate: %u bytes/s\n", "rate_stat", path.c_str(), shown);
}

ssize_t DeviceFileHandler::read() {
  size_t room = buffer.capacity - buffer.offset - buffer.length;
  ssize_t n = tarvex::sys::calls.read(fd, buffer.data + buffer.offset + buffer.length, room);
  if (n > 0) buffer.length += static_cast<size_t>(n);
  return n;
}

int DeviceFileHandler::close() {
  if (fd >= 0) tarvex::sys::calls.close(fd);
  fd = -1;
  return 0;
}

int DeviceFileHandler::close_unreg() {
  multiplexer->unregister_fd(this);
  int result = tarvex::sys::calls.close(fd);
  fd = -1;
  return result;
}

int DeviceFileHandler::set_timeout(int vmin, int vtime) {
  return set_tty_timeout(fd, vmin, vtime);
}
