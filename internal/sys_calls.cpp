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

}  // namespace

// One line per entry, by name, so that a new entry is one added line.
constexpr Calls real_calls() {
  Calls c{};
  c.poll = ::poll;
  c.read = ::read;
  c.write = ::write;
  c.close = ::close;
  c.open = real_open;
  c.fcntl = real_fcntl;
  c.socketpair = ::socketpair;
  c.pthread_create = ::pthread_create;
  c.clock_gettime = ::clock_gettime;
  c.tcgetattr = ::tcgetattr;
  c.tcsetattr = ::tcsetattr;
  c.socket = ::socket;
  c.bind = ::bind;
  c.listen = ::listen;
  c.connect = ::connect;
  c.getsockopt = ::getsockopt;
  c.send = ::send;
  return c;
}

constexpr Calls kRealCalls = real_calls();

Calls calls = kRealCalls;

void close_keeping_errno(int fd) {
  int saved = errno;
  calls.close(fd);
  errno = saved;
}

}  // namespace tarvex::sys
