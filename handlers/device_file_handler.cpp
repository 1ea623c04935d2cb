// SPDX-License-Identifier: Apache-2.0
#include <tarvex/device_file_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/tty.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>

#include <climits>
#include <cstdint>
#include <string>

#include "handlers/device_retry_log.h"
#include "handlers/device_timers.h"
#include "handlers/device_watch.h"
#include "handlers/stream_read.h"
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

// Opens the path into fd and sets up a terminal; returns fd.
int open_device(DeviceFileHandler* self, bool blocking) {
  tarvex::internal::to_closed(self);
  tarvex::internal::end_device_wait(self);
  if (self->buffer.data == nullptr) {
    // Its storage could not be allocated: there is nowhere to read into.
    errno = ENOMEM;
    return -1;
  }
  self->fd = tarvex::sys::calls.open(self->path.c_str(), open_flags(blocking), 0);
  if (self->fd >= 0) {
    int saved = errno;
    if (self->is_tty) set_up_tty(self->fd);  // a terminal that cannot be set up is still read
    tarvex::internal::end_retry_run(self);
    errno = saved;
  }
  return self->fd;
}

constexpr int kHangUpEvents = POLLHUP | POLLERR | POLLNVAL;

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
  tarvex::internal::to_closed(this);
  tarvex::internal::end_retry_run(this);
  tarvex::internal::forget_device_watch(this);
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
    const int err = errno;
    tarvex::internal::log_open_failure(this, err);
    if (buffer.data == nullptr) return 0;  // no try will ever have a buffer: none is made
    if (tarvex::internal::wait_for_device(this, err)) return 0;  // opted in: no timer
    // Null when the clock cannot be read: then no further try is made.
    reopen_timer = multiplexer->timers.create_timer(reopen_delay, reopen_timer_func, this);
    return 0;
  }
  if (tarvex::internal::is_line_device(this)) {
    TARVEX_LOG_INFO("%s: open %s success\n", "start_open", path.c_str());
  } else {
    TARVEX_LOG("%s: open %s success\n", "start_open", path.c_str());
  }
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
  // The event and end-of-input lines name no failed call: their cause field
  // shows 0 rather than an errno left from something earlier.
  if ((events & POLLIN) == 0) {
    // Readiness for output only a subclass can have asked for (to write by
    // POLLOUT) before handing its events on: not unexpected, and not logged.
    if (events != 0 && (events & ~(POLLOUT | POLLWRNORM | POLLWRBAND)) == 0) return;
    TARVEX_LOG("%s: file %s unexpected event %#x [%d(%s)]\n", "process", path.c_str(),
               static_cast<unsigned>(events), 0, strerror(0));
    if (events & kHangUpEvents) tarvex::internal::hang_up(this, events);
    return;
  }

  using tarvex::internal::ReadResult;
  const tarvex::internal::StreamRead r = tarvex::internal::read_into(fd, buffer, [this](size_t n) {
    if (rate_timer != nullptr) rate_bytes += static_cast<uint64_t>(n);
    process_data(buffer);  // last: it may destroy us
  });
  switch (r.result) {
    case ReadResult::data:
    case ReadResult::again:
      return;
    case ReadResult::full:
      // Full of input the subclass has already seen and left: pause input so
      // the loop does not spin on a read of 0 bytes, and hand the buffer over
      // again without reading. The resume timer restarts input once there is
      // room; without one (no clock) input is not paused.
      if (tarvex::internal::arm_resume_timer(this)) del_events(POLLIN);
      process_data(buffer);  // last: it may destroy us
      return;
    case ReadResult::end:
      TARVEX_LOG("%s: read %s return 0 [%d(%s)]\n", "process", path.c_str(), 0, strerror(0));
      tarvex::internal::hang_up(this, events);
      return;
    case ReadResult::error: {
      // Only EAGAIN and ENODATA are silent: an interrupted read of a device
      // is reported like any other failure.
      const int err = r.err;
      if (err == ENODATA) return;
      std::string text = strerror(err);  // copied: the second strerror may reuse its buffer
      int err_again = errno;
      TARVEX_LOG("%s: read %s error %d(%s) [%d(%s)]\n", "process", path.c_str(), err, text.c_str(),
                 err_again, strerror(err_again));
      // A failed read on a descriptor that also reports a hang-up or an error
      // would fail the same way on every pass.
      if (events & kHangUpEvents) tarvex::internal::hang_up(this, events);
      return;
    }
  }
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
  tarvex::internal::delete_hang_up_timer(this);
  FdHandler::close();  // also takes a registered handler out of the poll array
  return 0;
}

int DeviceFileHandler::close_unreg() {
  tarvex::internal::delete_hang_up_timer(this);
  multiplexer->unregister_fd(this);
  int result = tarvex::sys::calls.close(fd);
  fd = -1;
  return result;
}

int DeviceFileHandler::set_timeout(int vmin, int vtime) {
  return set_tty_timeout(fd, vmin, vtime);
}
