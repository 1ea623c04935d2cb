// SPDX-License-Identifier: Apache-2.0
// The library makes every system call that can fail in a way a caller must see
// through this table. In the library it holds the real functions; tests swap
// one entry for a failing stand-in to reach a failure path, then put it back.
// Tests link the library's objects directly, so the table never needs to be
// exported from libtarvex.so.
#ifndef TARVEX_SYS_CALLS_INTERNAL_H
#define TARVEX_SYS_CALLS_INTERNAL_H

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

namespace tarvex::sys {

struct Calls {
  int (*poll)(pollfd* fds, nfds_t count, int timeout);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*close)(int fd);
  int (*open)(const char* path, int flags, mode_t mode);
  int (*fcntl)(int fd, int cmd, long arg);
  int (*socketpair)(int domain, int type, int protocol, int sv[2]);
  int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                        void* arg);
  int (*clock_gettime)(clockid_t clock, timespec* now);
  int (*tcgetattr)(int fd, termios* tio);
  int (*tcsetattr)(int fd, int action, const termios* tio);
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const sockaddr* addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*connect)(int fd, const sockaddr* addr, socklen_t len);
  ssize_t (*send)(int fd, const void* buf, size_t count, int flags);
  int (*shutdown)(int fd, int how);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
  int (*getpeername)(int fd, sockaddr* addr, socklen_t* len);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*pthread_join)(pthread_t thread, void** result);
  int (*timerfd_create)(clockid_t clock, int flags);
  int (*timerfd_settime)(int fd, int flags, const itimerspec* value, itimerspec* old);
  int (*accept4)(int fd, sockaddr* addr, socklen_t* len, int flags);
  int (*eventfd)(unsigned int initval, int flags);
  int (*signalfd)(int fd, const sigset_t* mask, int flags);
  int (*pthread_sigmask)(int how, const sigset_t* set, sigset_t* old);
  int (*epoll_create1)(int flags);
  int (*epoll_ctl)(int epfd, int op, int fd, epoll_event* event);
  int (*epoll_pwait)(int epfd, epoll_event* events, int max, int timeout, const sigset_t* mask);
};

/// The table the library calls through. Only tests change it, and only while
/// no other thread of the library runs.
extern Calls calls;

/// The real functions, for putting an entry back.
extern const Calls kRealCalls;

/// Closes `fd` through the table without disturbing errno, for clean-up on a
/// path that is about to report an earlier call's error.
void close_keeping_errno(int fd);

/// Writes like write(2), except that a socket whose peer has gone fails with
/// EPIPE instead of raising SIGPIPE: it sends with MSG_NOSIGNAL, which costs
/// no more than write(2) on a socket. A descriptor that is no socket (send
/// fails with ENOTSOCK) is written with write(2) instead, and `*not_socket` is
/// set so that the further pieces of the same operation go there at once; pass
/// it in as true when the descriptor is known to be no socket (a file opened
/// by path). The process's signal disposition is never touched.
ssize_t write_quietly(int fd, const void* buf, size_t count, bool* not_socket);

}  // namespace tarvex::sys

#endif  // TARVEX_SYS_CALLS_INTERNAL_H
