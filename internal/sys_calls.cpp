// SPDX-License-Identifier: Apache-2.0
#include "internal/sys_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace tarvex::sys {
namespace {

int real_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int real_fcntl(int fd, int cmd, long arg) {
  return ::fcntl(fd, cmd, arg);
}
int real_getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
  return ::getsockopt(fd, level, name, value, len);
}
int real_fstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}
int real_stat(const char* path, struct stat* st) {
  return ::stat(path, st);
}

}  // namespace

constexpr Calls kRealCalls = {
    ::poll,        ::read,           ::write,         ::close,        real_open,   real_fcntl,
    ::socketpair,  ::pthread_create, ::clock_gettime, ::tcgetattr,    ::tcsetattr, ::socket,
    ::bind,        ::listen,         ::connect,       ::send,         ::shutdown,  real_getsockopt,
    ::getpeername, real_fstat,       real_stat,       ::pthread_join,
};

Calls calls = kRealCalls;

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
