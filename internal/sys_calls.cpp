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
  c.send = ::send;
  c.shutdown = ::shutdown;
  c.getsockopt = real_getsockopt;
  c.getpeername = ::getpeername;
  c.fstat = real_fstat;
  c.stat = real_stat;
  c.pthread_join = ::pthread_join;
  c.timerfd_create = ::timerfd_create;
  c.timerfd_settime = ::timerfd_settime;
  c.accept4 = ::accept4;
  c.eventfd = ::eventfd;
  c.signalfd = ::signalfd;
  c.pthread_sigmask = ::pthread_sigmask;
  c.epoll_create1 = ::epoll_create1;
  c.epoll_ctl = ::epoll_ctl;
  c.epoll_pwait = ::epoll_pwait;
  return c;
}

constexpr Calls kRealCalls = real_calls();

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
