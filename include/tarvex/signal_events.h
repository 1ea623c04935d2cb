// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_SIGNAL_EVENTS_H
#define TARVEX_SIGNAL_EVENTS_H

#include <signal.h>

#include <functional>
#include <initializer_list>

#include "fd_handler.h"
#include "tarvex_export.h"

/// Turns signals (SIGTERM, SIGINT, SIGHUP, any set) into calls on the loop's
/// thread, so that a daemon stops from its loop and in order: its handlers
/// first, then its workers, then the loop itself.
///
/// open() blocks the signals in the calling thread with pthread_sigmask and
/// reads them from a signalfd (non-blocking, close-on-exec). Threads inherit
/// the mask of the thread that creates them, so call open() on the main thread
/// before any other thread is started: every thread started later (ThreadBase
/// workers included) keeps the signals blocked, and a signal sent to the
/// process waits for the loop. A thread started before open() does not block
/// them and the kernel may deliver a signal to it with its usual action.
/// Descriptors a child process inherits are closed on exec, but the blocked
/// mask survives exec: a daemon that starts programs unblocks the signals in
/// the child before exec.
///
/// The destructor reads and drops the signals still pending and leaves the set
/// blocked: however many SIGTERMs arrive while a daemon shuts down, none ends
/// it by its default action before its orderly exit is done. A later
/// SignalEvents for the same signals receives those sent in between. A program
/// that wants the signals' actions back after destruction unblocks them itself
/// (pthread_sigmask(SIG_UNBLOCK, ...)) on the thread that called open(); one
/// still pending is then delivered at once. Two objects must not share a
/// signal. The signals' handlers (sigaction) are not touched.
class TARVEX_API SignalEvents : public FdHandler {
 public:
  /// Called on the loop's thread with the signal's number and the sender's pid
  /// (0 from the kernel itself). May stop the loop; must not destroy this object.
  using Callback = std::function<void(int signo, pid_t sender)>;

  /// Blocks nothing yet: open() does.
  explicit SignalEvents(Multiplexer* multiplexer);
  /// Drops pending signals of the set (at most a few thousand, so that a
  /// stream of queued ones does not hold it; the rest stay pending),
  /// unregisters and closes the signalfd; the set stays blocked.
  ~SignalEvents() override;

  /// Loop thread: blocks `signals` in the calling thread, opens the signalfd and
  /// registers it for POLLIN. Any signal from 1 to SIGRTMAX may be served except
  /// SIGKILL, SIGSTOP and the real-time signals below SIGRTMIN, which the C
  /// library keeps for its own threads and timers (SIGRTMIN is a call, not a
  /// constant: 34 with glibc, larger on Android). 0, or -1 with nothing changed
  /// (EINVAL for an empty set, a signal that may not be served, a null callback
  /// or an object open already; or the errno of a failed call, logged).
  int open(std::initializer_list<int> signals, Callback callback);
  /// As above with a ready-made set.
  int open(const sigset_t& signals, Callback callback);

  /// Called by the loop: reads the pending signals and calls the callback once
  /// for each, in the order the kernel reports them; at most 64 in one pass,
  /// the rest in the next, so a stream of queued real-time signals from a
  /// peer does not hold the loop from its other work. A standard signal sent
  /// again while it is still pending is one signal to the kernel, so it gives
  /// one call (200 SIGTERMs in a burst may be one); real-time signals queue and
  /// give one call each.
  void process(int events) override;

 private:
  Callback callback_;
  sigset_t set_;    // the signals served
  sigset_t added_;  // kept empty: the set stays blocked after destruction
  bool open_ = false;
};

#endif  // TARVEX_SIGNAL_EVENTS_H
