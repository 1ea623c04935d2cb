// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_buffer.h>
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>

#include <cerrno>
#include <cstring>

#include "internal/loop_state.h"
#include "internal/sys_calls.h"
#include "log/log_internal.h"

namespace {
// write(2) returning 0 for a non-empty rest makes no progress; after this many
// such results in a row the write is given up as failed.
constexpr int kMaxZeroWrites = 8;

// A registered handler whose descriptor is closed must leave the loop's poll
// array: polled on, the closed number reports POLLNVAL on every pass (a busy
// loop), and once reused it reports an unrelated descriptor's events to this
// handler. It is dropped from the pass under way and the arrays are rebuilt
// before the next poll, with fd -1, which poll skips.
void forget_descriptor(FdHandler* self) {
  Multiplexer* loop = self->multiplexer;
  if (loop == nullptr || loop->find_handler(self) == loop->entries.size()) return;
  loop->remove_cur_handler(self);
  loop->array_dirty = true;
}
}  // namespace

FdHandler::FdHandler(int fd, Multiplexer* multiplexer)
    : fd(fd), multiplexer(multiplexer), rate_period(3000), rate_timer(nullptr), rate_bytes(0) {}

FdHandler::~FdHandler() {
  if (rate_timer != nullptr) {
    multiplexer->timers.del_timer(rate_timer);
    rate_timer = nullptr;
  }
  // Unregistered whether or not fd is still open: a handler closed while
  // registered must not leave the loop a pointer to freed memory.
  multiplexer->unregister_fd(this);
  if (fd >= 0) {
    tarvex::sys::calls.close(fd);
    fd = -1;
  }
}

void FdHandler::rate_stat() {}

int FdHandler::add_events(int events) {
  return multiplexer->add_events(this, events);
}

int FdHandler::del_events(int events) {
  return multiplexer->del_events(this, events);
}

ssize_t FdHandler::write(const DataBuffer& buf) {
  if (buf.length == 0) {
    errno = EINVAL;  // nothing to write: a result without a cause otherwise
    return -1;
  }
  const uint8_t* start = buf.data + buf.offset;
  size_t written = 0;
  int zero_writes = 0;
  bool not_socket = false;
  while (written < buf.length) {
    // A peer that has hung up gives EPIPE here, never SIGPIPE.
    ssize_t n = tarvex::sys::write_quietly(fd, start + written, buf.length - written, &not_socket);
    if (n > 0) {
      written += static_cast<size_t>(n);
      zero_writes = 0;
      continue;
    }
    // A signal handled without SA_RESTART ends a blocking wait for room
    // early; nothing was written, so the wait is resumed.
    if (n == -1 && errno == EINTR) continue;
    if (n == 0 && ++zero_writes < kMaxZeroWrites) continue;
    if (n == 0) errno = EIO;
    TARVEX_LOG("%s: write error %d [%d(%s)]\n", "write", errno, errno, strerror(errno));
    break;
  }
  return written != 0 ? static_cast<ssize_t>(written) : -1;
}

int FdHandler::close() {
  if (fd < 0) return 0;
  if (multiplexer != nullptr) tarvex::internal::forget_loop_fd(multiplexer, fd);
  int result = tarvex::sys::calls.close(fd);
  fd = -1;
  forget_descriptor(this);
  return result;
}

short FdHandler::wait_events(short events) {
  // poll ignores a negative descriptor, so without one it would wait forever.
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  pollfd one = {fd, events, 0};
  int result = tarvex::sys::calls.poll(&one, 1, -1);
  if (result < 1) {
    TARVEX_LOG("%s: wait event get poll error [%d(%s)]\n", "wait_events", errno, strerror(errno));
    return 0;
  }
  if (one.revents & POLLOUT) TARVEX_LOG("%s: %d writable\n", "wait_events", fd);
  return one.revents;
}

void FdHandler::start_rate_stat(unsigned int period) {
  if (period == 0 || rate_timer != nullptr) return;
  rate_timer = multiplexer->timers.create_timer(period, rate_stat_timeout, this);
  rate_period = period;
}

void FdHandler::rate_stat_timeout(void* handler) {
  FdHandler* self = static_cast<FdHandler*>(handler);
  self->rate_timer =
      self->multiplexer->timers.create_timer(self->rate_period, rate_stat_timeout, self);
  self->rate_stat();
  self->rate_bytes = 0;
}

void FdHandler::stop_rate_stat() {
  if (rate_timer == nullptr) return;
  multiplexer->timers.del_timer(rate_timer);
  rate_timer = nullptr;
  rate_bytes = 0;
}
