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
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/sys_calls.h"
#include "log/log_internal.h"

namespace {

constexpr uint32_t kReopenDelayMs = 100;
// A run of failed opens logs at most one line in this many ms after its first.
constexpr int64_t kRetryLogPeriodMs = 60000;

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

// The handler's pending timer of one kind (one per handler at most), found
// again by callback and handler in the loop's timer list: the handler has no
// member to keep its handle in.
TimerManager::Timer* find_timer(DeviceFileHandler* self, void (*callback)(void*)) {
  for (TimerManager::Timer* timer : self->multiplexer->timers.timer_list) {
    if (timer->callback == callback && timer->data == self) return timer;
  }
  return nullptr;
}

// While the buffer is full of unread input the handler stops polling for input
// (reading would ask for 0 bytes, and a level-triggered poll would report the
// device on every pass). A resume timer then checks every reopen_delay ms
// whether the subclass has made room.
TimerManager::Timer* find_resume_timer(DeviceFileHandler* self) {
  return find_timer(self, &resume_input);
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

void delete_hang_up_timer(DeviceFileHandler* self);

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
  delete_hang_up_timer(self);
  self->multiplexer->unregister_fd(self);
  if (self->fd >= 0) {
    tarvex::sys::calls.close(self->fd);
    self->fd = -1;
  }
}

// A device that stays absent is tried every reopen_delay ms for as long as it
// is absent; a line for each try would push other programs' lines out of the
// log buffer. So a run of failed tries (from a failed start_open to the next
// successful open) logs its first failure, then at most one line a minute,
// which gives the count of failures since the line before. The state of the
// runs under way sits in this table beside the handlers, whose layout is
// fixed; a handler leaves it when an open succeeds and when it is destroyed.
// Handlers of several loops (threads) share the table, hence the lock; it is
// taken only on failed and successful opens and on destruction, never while
// reading.
struct RetryRun {
  int64_t last_line_ms;   // boot-time clock reading when the run last logged
  unsigned int failures;  // failed tries since that line
};

struct RetryRuns {
  std::mutex lock;
  std::unordered_map<const DeviceFileHandler*, RetryRun> runs;
};

RetryRuns& retry_runs() {
  static RetryRuns* table = new RetryRuns;  // never destroyed: handlers may outlive statics
  return *table;
}

// The run of `self` is over (an open succeeded, or the handler goes away).
void end_retry_run(const DeviceFileHandler* self) {
  RetryRuns& t = retry_runs();
  std::lock_guard<std::mutex> hold(t.lock);
  t.runs.erase(self);
}

// Logs a failed try of start_open with error `err` when it is the first of a
// run or the first a minute after the run's last line; counts it otherwise.
// Without a clock reading every failure is logged (no retry follows then).
void log_open_failure(const DeviceFileHandler* self, int err) {
  timespec now{};
  bool have_now = tarvex::sys::calls.clock_gettime(CLOCK_BOOTTIME, &now) == 0;
  int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  unsigned int count = 0;
  {
    RetryRuns& t = retry_runs();
    std::lock_guard<std::mutex> hold(t.lock);
    auto run = t.runs.find(self);
    if (run == t.runs.end() || !have_now) {
      if (have_now) t.runs[self] = RetryRun{now_ms, 0};
    } else {
      if (run->second.failures < UINT_MAX) ++run->second.failures;
      if (now_ms - run->second.last_line_ms < kRetryLogPeriodMs) return;
      count = run->second.failures;
      run->second = RetryRun{now_ms, 0};
    }
  }
  if (count == 0) {
    TARVEX_LOG("%s: open %s failed [%d(%s)]\n", "start_open", self->path.c_str(), err,
               strerror(err));
  } else {
    TARVEX_LOG("%s: open %s failed [%d(%s)] %u times since the last line\n", "start_open",
               self->path.c_str(), err, strerror(err), count);
  }
}

// Opens the path into fd and sets up a terminal; returns fd.
int open_device(DeviceFileHandler* self, bool blocking) {
  release(self);
  self->fd = tarvex::sys::calls.open(self->path.c_str(), open_flags(blocking), 0);
  if (self->fd >= 0) {
    int saved = errno;
    if (self->is_tty) set_up_tty(self->fd);  // a terminal that cannot be set up is still read
    end_retry_run(self);
    errno = saved;
  }
  return self->fd;
}

void after_hang_up(void* handler);

// The timer that completes a hang-up.
TimerManager::Timer* find_hang_up_timer(DeviceFileHandler* self) {
  return find_timer(self, &after_hang_up);
}

void delete_hang_up_timer(DeviceFileHandler* self) {
  if (TimerManager::Timer* timer = find_hang_up_timer(self)) {
    self->multiplexer->timers.del_timer(timer);
  }
}

// Releases the dead descriptor and, when there is a path, opens it again
// through the retry timer, with the arguments of the last start_open.
void release_and_retry(DeviceFileHandler* self) {
  release(self);
  if (self->path.empty()) return;
  // Null when the clock cannot be read: the device then stays closed.
  self->reopen_timer = self->multiplexer->timers.create_timer(
      self->reopen_delay, &DeviceFileHandler::reopen_timer_func, self);
}

// The hang-up timer's callback, on the next pass of the loop: nothing to do
// when the descriptor has been closed meanwhile.
void after_hang_up(void* handler) {
  DeviceFileHandler* self = static_cast<DeviceFileHandler*>(handler);
  if (self->fd >= 0) release_and_retry(self);
}

// The device has gone: a hang-up or error report without input, or the end of
// its input (a pty whose master closed, an unplugged USB adapter). Polled on,
// the level-triggered loop would report it on every pass; so every event is
// withdrawn at once and, on the loop's next pass, the descriptor is released
// and reopened by the retry timer. The pause lets a subclass whose process
// calls this one first and then deals with the hang-up itself keep its own
// policy: close_unreg, close and every open delete the pending step. A number
// poll found invalid may name another descriptor by now: it is dropped at once,
// never closed. The caller has logged the one line of the hang-up.
void hang_up(DeviceFileHandler* self, int events) {
  delete_resume_timer(self);  // it would ask for input again
  if (events & POLLNVAL) {
    self->fd = -1;
    release_and_retry(self);
    return;
  }
  self->del_events(~0);
  if (find_hang_up_timer(self) == nullptr &&
      self->multiplexer->timers.create_timer(0, &after_hang_up, self) == nullptr) {
    release_and_retry(self);  // no clock: no later step either
  }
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
  release(this);
  end_retry_run(this);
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
    log_open_failure(this, errno);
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
  // The event and end-of-input lines name no failed call: their cause field
  // shows 0 rather than an errno left from something earlier.
  if ((events & POLLIN) == 0) {
    TARVEX_LOG("%s: file %s unexpected event %#x [%d(%s)]\n", "process", path.c_str(),
               static_cast<unsigned>(events), 0, strerror(0));
    if (events & kHangUpEvents) hang_up(this, events);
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
    TARVEX_LOG("%s: read %s return 0 [%d(%s)]\n", "process", path.c_str(), 0, strerror(0));
    hang_up(this, events);
    return;
  }
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == ENODATA) return;
    std::string text = strerror(err);  // copied: the second strerror may reuse its buffer
    int err_again = errno;
    TARVEX_LOG("%s: read %s error %d(%s) [%d(%s)]\n", "process", path.c_str(), err, text.c_str(),
               err_again, strerror(err_again));
    // A failed read on a descriptor that also reports a hang-up or an error
    // would fail the same way on every pass.
    if (events & kHangUpEvents) hang_up(this, events);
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
  delete_hang_up_timer(this);
  FdHandler::close();  // also takes a registered handler out of the poll array
  return 0;
}

int DeviceFileHandler::close_unreg() {
  delete_hang_up_timer(this);
  multiplexer->unregister_fd(this);
  int result = tarvex::sys::calls.close(fd);
  fd = -1;
  return result;
}

int DeviceFileHandler::set_timeout(int vmin, int vtime) {
  return set_tty_timeout(fd, vmin, vtime);
}
