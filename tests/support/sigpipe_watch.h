// SPDX-License-Identifier: Apache-2.0
// Watches for SIGPIPE on the calling thread without changing its disposition.
#ifndef TARVEX_TESTS_SIGPIPE_WATCH_H
#define TARVEX_TESTS_SIGPIPE_WATCH_H

#include <signal.h>

namespace tarvex::test {

/// Blocks SIGPIPE on the calling thread for the lifetime of the object, so
/// that a write raising it leaves it pending instead of ending the test
/// program; raised() tells whether one is pending. The destructor discards a
/// pending SIGPIPE and restores the thread's mask. The process's disposition
/// of SIGPIPE is not touched.
class SigpipeWatch {
 public:
  SigpipeWatch();
  ~SigpipeWatch();
  SigpipeWatch(const SigpipeWatch&) = delete;
  SigpipeWatch& operator=(const SigpipeWatch&) = delete;

  bool raised() const;

 private:
  sigset_t saved_;
};

/// Whether SIGPIPE has the default disposition (it ends the process).
bool sigpipe_is_default();

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SIGPIPE_WATCH_H
