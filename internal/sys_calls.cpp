// SPDX-License-Identifier: Apache-2.0
#include "internal/sys_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tarvex::sys {
namespace {

int real_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int real_fcntl(int fd, int cmd, long arg) {
  return ::fcntl(fd, cmd, arg);
}

}  // namespace

constexpr Calls kRealCalls = {
    ::poll,       ::read,       ::write,          ::close,         real_open,
    real_fcntl,   ::socketpair, ::pthread_create, ::clock_gettime, ::tcgetattr,
    ::tcsetattr,  ::socket,     ::bind,           ::listen,        ::connect,
    ::getsockopt, ::accept4,    ::eventfd,        ::signalfd,      ::pthread_sigmask,
    ::send,
};

Calls calls = kRealCalls;

void close_keeping_errno(int fd) {
  int saved = errno;
  calls.close(fd);
  errno = saved;
}

}  // namespace tarvex::sys
