// SPDX-License-Identifier: Apache-2.0
#include "internal/sys_calls.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace tarvex::sys {

#if defined(TARVEX_SYS_SEAM)
Calls calls;
#endif

void close_keeping_errno(int fd) {
  int saved = errno;
  calls.close(fd);
  errno = saved;
}

// `*not_socket` carries over between calls: once a send fails with ENOTSOCK, later calls passing
// the same flag go straight to write.
ssize_t write_quietly(int fd, const void* buf, size_t count, bool* not_socket) {
  if (!*not_socket) {
    ssize_t n = calls.send(fd, buf, count, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    *not_socket = true;
  }
  return calls.write(fd, buf, count);
}

ssize_t write_without_sigpipe(int fd, const void* buf, size_t count) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  // While blocked in this thread, a SIGPIPE raised by the write stays pending instead of being
  // delivered.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  // One pending before the write must stay pending, so it is not consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = calls.write(fd, buf, count);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero = {0, 0};
    // The zero timeout never waits: with nothing pending it fails with EAGAIN, which ends the
    // loop.
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Unblocking before the signal was taken would deliver it.
  if (sigismember(&old, SIGPIPE) != 1) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace tarvex::sys
