// SPDX-License-Identifier: Apache-2.0
// Every system call of the library that can fail in a way a caller must see
// goes through `sys::calls.NAME(args)`, so that tests can make it fail.
//
// Two builds of the same sources:
// - The shipped library (no define): `Calls` is `Direct`, a struct of static
//   inline functions that call the system themselves. Each call compiles to a
//   plain call of the C library's function, through its _FORTIFY_SOURCE
//   checked form where there is one (read() becomes __read_chk when the
//   buffer's size is known), and no table of pointers exists anywhere: no
//   writable system-call pointer for a memory-corruption bug to overwrite.
// - The objects the tests and fuzz targets link (TARVEX_SYS_SEAM defined):
//   `Calls` is a table of pointers whose entries start as the `Direct`
//   functions; a test swaps one entry for a failing stand-in
//   (tests/support/sys_fault.h) and puts it back.
//
// To add an entry, add it in each of the two structs below, nothing else:
// the function in `Direct` (one line, or as clang-format wraps it), and the
// pointer, initialised with that function, in `Calls`.
#ifndef TARVEX_SYS_CALLS_INTERNAL_H
#define TARVEX_SYS_CALLS_INTERNAL_H

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace tarvex::sys {

// The real calls, one function each.
struct Direct {
  static int poll(pollfd* fds, nfds_t count, int timeout) { return ::poll(fds, count, timeout); }
  static ssize_t read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
  static ssize_t write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
  static int close(int fd) { return ::close(fd); }
  static int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
  static int fcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }
  static int socketpair(int domain, int type, int protocol, int sv[2]) {
    return ::socketpair(domain, type, protocol, sv);
  }
  static int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                            void* arg) {
    return ::pthread_create(thread, attr, start, arg);
  }
  static int clock_gettime(clockid_t clock, timespec* now) { return ::clock_gettime(clock, now); }
  static int tcgetattr(int fd, termios* tio) { return ::tcgetattr(fd, tio); }
  static int tcsetattr(int fd, int action, const termios* tio) {
    return ::tcsetattr(fd, action, tio);
  }
  static int socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
  static int bind(int fd, const sockaddr* addr, socklen_t len) { return ::bind(fd, addr, len); }
  static int listen(int fd, int backlog) { return ::listen(fd, backlog); }
  static int connect(int fd, const sockaddr* addr, socklen_t len) {
    return ::connect(fd, addr, len);
  }
  static ssize_t send(int fd, const void* buf, size_t count, int flags) {
    return ::send(fd, buf, count, flags);
  }
  static int shutdown(int fd, int how) { return ::shutdown(fd, how); }
  static int getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
    return ::getsockopt(fd, level, name, value, len);
  }
  static int getpeername(int fd, sockaddr* addr, socklen_t* len) {
    return ::getpeername(fd, addr, len);
  }
  static int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
  static int stat(const char* path, struct stat* st) { return ::stat(path, st); }
  static int pthread_join(pthread_t thread, void** result) {
    return ::pthread_join(thread, result);
  }
  static int timerfd_create(clockid_t clock, int flags) { return ::timerfd_create(clock, flags); }
  static int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) {
    return ::timerfd_settime(fd, flags, value, old);
  }
  static int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    return ::accept4(fd, addr, len, flags);
  }
  static int eventfd(unsigned int initval, int flags) { return ::eventfd(initval, flags); }
  static int signalfd(int fd, const sigset_t* mask, int flags) {
    return ::signalfd(fd, mask, flags);
  }
  static int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    return ::pthread_sigmask(how, set, old);
  }
  static int getsockname(int fd, sockaddr* addr, socklen_t* len) {
    return ::getsockname(fd, addr, len);
  }
  static int epoll_create1(int flags) { return ::epoll_create1(flags); }
  static int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    return ::epoll_ctl(epfd, op, fd, event);
  }
  static int epoll_pwait(int epfd, epoll_event* events, int max, int timeout,
                         const sigset_t* mask) {
    return ::epoll_pwait(epfd, events, max, timeout, mask);
  }
  static int inotify_init1(int flags) { return ::inotify_init1(flags); }
  static int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    return ::inotify_add_watch(fd, path, mask);
  }
};

#if defined(TARVEX_SYS_SEAM)

// The test build's table: one pointer per call, starting as the real one.
struct Calls {
  int (*poll)(pollfd* fds, nfds_t count, int timeout) = Direct::poll;
  ssize_t (*read)(int fd, void* buf, size_t count) = Direct::read;
  ssize_t (*write)(int fd, const void* buf, size_t count) = Direct::write;
  int (*close)(int fd) = Direct::close;
  int (*open)(const char* path, int flags, mode_t mode) = Direct::open;
  int (*fcntl)(int fd, int cmd, long arg) = Direct::fcntl;
  int (*socketpair)(int domain, int type, int protocol, int sv[2]) = Direct::socketpair;
  int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                        void* arg) = Direct::pthread_create;
  int (*clock_gettime)(clockid_t clock, timespec* now) = Direct::clock_gettime;
  int (*tcgetattr)(int fd, termios* tio) = Direct::tcgetattr;
  int (*tcsetattr)(int fd, int action, const termios* tio) = Direct::tcsetattr;
  int (*socket)(int domain, int type, int protocol) = Direct::socket;
  int (*bind)(int fd, const sockaddr* addr, socklen_t len) = Direct::bind;
  int (*listen)(int fd, int backlog) = Direct::listen;
  int (*connect)(int fd, const sockaddr* addr, socklen_t len) = Direct::connect;
  ssize_t (*send)(int fd, const void* buf, size_t count, int flags) = Direct::send;
  int (*shutdown)(int fd, int how) = Direct::shutdown;
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len) = Direct::getsockopt;
  int (*getpeername)(int fd, sockaddr* addr, socklen_t* len) = Direct::getpeername;
  int (*fstat)(int fd, struct stat* st) = Direct::fstat;
  int (*stat)(const char* path, struct stat* st) = Direct::stat;
  int (*pthread_join)(pthread_t thread, void** result) = Direct::pthread_join;
  int (*timerfd_create)(clockid_t clock, int flags) = Direct::timerfd_create;
  int (*timerfd_settime)(int fd, int flags, const itimerspec* value,
                         itimerspec* old) = Direct::timerfd_settime;
  int (*accept4)(int fd, sockaddr* addr, socklen_t* len, int flags) = Direct::accept4;
  int (*eventfd)(unsigned int initval, int flags) = Direct::eventfd;
  int (*signalfd)(int fd, const sigset_t* mask, int flags) = Direct::signalfd;
  int (*pthread_sigmask)(int how, const sigset_t* set, sigset_t* old) = Direct::pthread_sigmask;
  int (*getsockname)(int fd, sockaddr* addr, socklen_t* len) = Direct::getsockname;
  int (*epoll_create1)(int flags) = Direct::epoll_create1;
  int (*epoll_ctl)(int epfd, int op, int fd, epoll_event* event) = Direct::epoll_ctl;
  int (*epoll_pwait)(int epfd, epoll_event* events, int max, int timeout,
                     const sigset_t* mask) = Direct::epoll_pwait;
  int (*inotify_init1)(int flags) = Direct::inotify_init1;
  int (*inotify_add_watch)(int fd, const char* path, uint32_t mask) = Direct::inotify_add_watch;
};

/// The table the library calls through. Only tests change it, and only while
/// no other thread of the library runs.
extern Calls calls;

/// The real functions, for putting an entry back.
inline constexpr Calls kRealCalls{};

#else

using Calls = Direct;

/// The shipped build's calls: no state, every call direct.
inline constexpr Calls calls{};

#endif

/// Closes `fd` without disturbing errno, for clean-up on a path that is about
/// to report an earlier call's error.
void close_keeping_errno(int fd);

/// Writes like write(2), except that a socket whose peer has gone fails with
/// EPIPE instead of raising SIGPIPE: it sends with MSG_NOSIGNAL, which costs
/// no more than write(2) on a socket. A descriptor that is no socket (send
/// fails with ENOTSOCK) is written with write(2) instead, and `*not_socket` is
/// set so that the further pieces of the same operation go there at once; pass
/// it in as true when the descriptor is known to be no socket (a file opened
/// by path). The process's signal disposition is never touched.
ssize_t write_quietly(int fd, const void* buf, size_t count, bool* not_socket);

/// Writes like write(2) to a descriptor that may be a pipe whose reader has
/// gone: SIGPIPE is kept blocked on this thread for the call and the one the
/// call raised is taken, so it fails with EPIPE, the process's disposition is
/// never touched and the thread's mask is as it was.
ssize_t write_without_sigpipe(int fd, const void* buf, size_t count);

}  // namespace tarvex::sys

#endif  // TARVEX_SYS_CALLS_INTERNAL_H
