// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_FD_HANDLER_H
#define TARVEX_FD_HANDLER_H

#include <sys/types.h>

#include <cstdint>

#include "tarvex_export.h"
#include "timer_manager.h"

class Multiplexer;
struct DataBuffer;

/// Abstract base of every handler that serves a descriptor in a Multiplexer.
///
/// The handler owns `fd`: it unregisters first and closes second, and the
/// destructor does both when the descriptor is still open. A handler belongs to
/// the thread of its loop and must be destroyed before the loop.
class TARVEX_API FdHandler {
 public:
  int fd;                           // the descriptor; -1 when there is none
  Multiplexer* multiplexer;         // the loop; not owned, never null
  unsigned int rate_period;         // statistics period in ms (3000 by default)
  TimerManager::Timer* rate_timer;  // pending statistics timer, null while off
  uint64_t rate_bytes;              // bytes counted in the current period

  /// Stores both; does not register with the loop.
  FdHandler(int fd, Multiplexer* multiplexer);
  /// Deletes a pending statistics timer, unregisters the handler (a handler
  /// closed with close() while registered included) and closes `fd` when it is
  /// open. Safe
  /// from inside any handler or timer callback of the loop, this handler's own
  /// included, if nothing touches it afterwards.
  virtual ~FdHandler();

  FdHandler(const FdHandler&) = delete;
  FdHandler& operator=(const FdHandler&) = delete;

  /// Called by the loop with the events poll reported for `fd` (possibly with
  /// POLLERR, POLLHUP or POLLNVAL besides the bits asked for).
  virtual void process(int events) = 0;
  /// Called once per statistics period, after the next period is armed and
  /// before rate_bytes is cleared. Must not destroy the handler.
  virtual void rate_stat();

  /// Adds event bits in the loop: 0, or -1 when not registered.
  int add_events(int events);
  /// Withdraws event bits in the loop: 0, or -1 when not registered.
  int del_events(int events);
  /// Writes the buffer's unread bytes to `fd`, blocking if `fd` blocks. Returns
  /// the count written, or -1 when nothing was (EINVAL for an empty buffer,
  /// which makes no system call); a failure (and a write that
  /// keeps making no progress) is logged. The buffer is not changed.
  /// A write interrupted by a signal (EINTR, from a handler installed without
  /// SA_RESTART) is resumed: only a real failure or a full non-blocking
  /// descriptor (EAGAIN) ends the call early.
  /// A socket whose peer has hung up fails with EPIPE and never raises
  /// SIGPIPE (it is sent with MSG_NOSIGNAL, one system call per piece as
  /// before). Any other descriptor is written with write(2) after one send
  /// that fails with ENOTSOCK; a pipe whose reader has gone raises SIGPIPE
  /// there unless the process ignores it (README, the rules a daemon keeps).
  ssize_t write(const DataBuffer& buf);
  /// Closes `fd` if open and sets it to -1; returns close(2)'s result, or 0
  /// when there was nothing to close. Does not unregister, but a registered
  /// handler is skipped for the rest of the pass under way and the loop polls
  /// the closed number no more, not even once it names another descriptor.
  int close();
  /// Blocks in poll(2) on `fd` alone, without a time limit, and returns the
  /// reported events; 0 after a failed poll or when there is no descriptor.
  short wait_events(short events);
  /// Starts rate statistics with a period in ms; does nothing for 0 or while
  /// statistics already run.
  void start_rate_stat(unsigned int period);
  /// The statistics timer's callback; `handler` is the FdHandler.
  static void rate_stat_timeout(void* handler);
  /// Stops rate statistics and clears rate_bytes; nothing when they are off.
  void stop_rate_stat();
};

#endif  // TARVEX_FD_HANDLER_H
