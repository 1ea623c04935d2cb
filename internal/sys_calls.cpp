// SPDX-License-Identifier: Apache-2.0
#include "internal/sys_calls.h"

#include <errno.h>

namespace tarvex::sys {

#if defined(TARVEX_SYS_SEAM)
Calls calls;
#endif

void close_keeping_errno(int fd) {
  int saved = errno;
  calls.close(fd);
  errno = saved;
}

ssize_t write_quietly(int fd, const void* buf, size_t count, bool* not_socket) {
  if (!*not_socket) {
    ssize_t n = calls.send(fd, buf, count, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    *not_socket = true;
  }
  return calls.write(fd, buf, count);
}

}  // namespace tarvex::sys
