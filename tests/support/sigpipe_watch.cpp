// SPDX-License-Identifier: Apache-2.0
#include "sigpipe_watch.h"

#include <pthread.h>
#include <time.h>

namespace tarvex::test {

namespace {
sigset_t only_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

SigpipeWatch::SigpipeWatch() {
  sigset_t set = only_sigpipe();
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

SigpipeWatch::~SigpipeWatch() {
  // The pending signal must be consumed while still blocked: restoring the mask first could
  // deliver it and end the program. The zero timeout makes sigtimedwait poll instead of wait.
  if (raised()) {
    sigset_t set = only_sigpipe();
    timespec now = {0, 0};
    sigtimedwait(&set, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

bool SigpipeWatch::raised() const {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_is_default() {
  struct sigaction current {};
  // A null new action only queries, leaving the disposition as it was.
  sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

}  // namespace tarvex::test
