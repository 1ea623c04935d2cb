// SPDX-License-Identifier: Apache-2.0
#include <tarvex/multiplexer.h>
#include <tarvex/signal_events.h>

#include <errno.h>
#include <string.h>
#include <sys/signalfd.h>

#include <utility>

#include "internal/sys_calls.h"
#include "log/log_internal.h"

namespace {
// Reads of the destructor's drain, each of up to 16 signals.
constexpr int kMaxDrainReads = 256;
// Signals served in one pass of the loop; the rest are read in the next pass,
// so that a stream of queued real-time signals does not hold the loop.
constexpr int kMaxPerPass = 64;
}  // namespace

SignalEvents::SignalEvents(Multiplexer* multiplexer) : FdHandler(-1, multiplexer) {
  sigemptyset(&set_);
  sigemptyset(&added_);
}

SignalEvents::~SignalEvents() {
  if (!open_) return;
  // Drop what is pending: it was meant for this object. The set stays
  // blocked: a daemon destroys this object on its way out, and a SIGTERM sent
  // again after the drain must not end it by the default action before its
  // orderly exit is done (a later SignalEvents for the same signals reads it).
  // The drain is bounded: a sender that keeps queueing real-time signals
  // would otherwise hold the destructor for as long as it goes on. What is
  // left stays pending, as what arrives after the drain does.
  signalfd_siginfo infos[16];
  for (int reads = 0; reads < kMaxDrainReads; ++reads) {
    if (tarvex::sys::calls.read(fd, infos, sizeof infos) != static_cast<ssize_t>(sizeof infos)) {
      break;
    }
  }
  multiplexer->unregister_fd(this);
  close();
}

namespace {
// sigisemptyset() is glibc's alone (Android's C library has none).
bool holds_no_signal(const sigset_t& set) {
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&set, signo) == 1) return false;
  }
  return true;
}
}  // namespace

int SignalEvents::open(std::initializer_list<int> signals, Callback callback) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) {
    if (sigaddset(&set, signo) != 0) return -1;
  }
  return open(set, std::move(callback));
}

int SignalEvents::open(const sigset_t& signals, Callback callback) {
  if (open_ || !callback || holds_no_signal(signals) || sigismember(&signals, SIGKILL) == 1 ||
      sigismember(&signals, SIGSTOP) == 1) {
    errno = EINVAL;
    return -1;
  }
  // The kernel's real-time signals below SIGRTMIN (a call, not a constant)
  // belong to the C library's threads and timers.
  constexpr int kFirstKernelRealTime = 32;
  for (int signo = kFirstKernelRealTime; signo < SIGRTMIN; ++signo) {
    if (sigismember(&signals, signo) == 1) {
      errno = EINVAL;
      return -1;
    }
  }
  sigset_t old;
  int rc = tarvex::sys::calls.pthread_sigmask(SIG_BLOCK, &signals, &old);
  if (rc != 0) {
    errno = rc;
    TARVEX_LOG("SignalEvents: pthread_sigmask failed: %s\n", strerror(errno));
    return -1;
  }
  int sfd = tarvex::sys::calls.signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sfd == -1) {
    int saved = errno;
    tarvex::sys::calls.pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    TARVEX_LOG("SignalEvents: signalfd failed: %s\n", strerror(errno));
    return -1;
  }
  set_ = signals;
  callback_ = std::move(callback);
  fd = sfd;
  open_ = true;
  multiplexer->register_fd(this, POLLIN);
  return 0;
}

void SignalEvents::process(int /*events*/) {
  // A signal that arrives during a callback is read in this same pass; the
  // descriptor is non-blocking, so the pass ends once nothing is pending, or
  // after kMaxPerPass signals (the descriptor stays readable for the next).
  for (int served = 0; served < kMaxPerPass; ++served) {
    signalfd_siginfo info;
    ssize_t n = tarvex::sys::calls.read(fd, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) {
      if (n == -1 && errno != EAGAIN && errno != EINTR) {
        TARVEX_LOG("SignalEvents: read failed: %s\n", strerror(errno));
      }
      return;
    }
    callback_(static_cast<int>(info.ssi_signo), static_cast<pid_t>(info.ssi_pid));
    if (fd == -1) return;
  }
}
