// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_LOOP_INSPECT_H
#define TARVEX_LOOP_INSPECT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvex_export.h"

class Multiplexer;
class TransactionManager;

/// What a loop has done since its first run() (or since the first call below
/// that named it). The times are on the coarse monotonic clock, so a
/// suspended device adds to neither: `wait_ns` is the time spent in poll,
/// `work_ns` the rest of the time inside run() (handlers, timers, the loop's
/// own steps); wait / (wait + work) is the loop's idle share. The coarse
/// clock moves in kernel ticks (1 to 10 ms): their sum is right over many
/// passes, not for any single short one.
struct LoopFigures {
  uint64_t passes;        // polls made
  uint64_t events;        // handler calls with the events a poll reported
  uint64_t timers_fired;  // timer callbacks called by the loop
  uint64_t slow_calls;    // calls the slow-callback watch caught (logged or not)
  uint64_t wait_ns;       // time spent waiting in poll
  uint64_t work_ns;       // time spent inside run() outside poll
};

/// Looking into a running loop: its figures, a watch that names callbacks
/// that hold it up, and its state as text.
///
/// Figures and dumps are read on the loop's own thread (from a handler or a
/// timer callback, the usual place for a daemon's debug command) or while the
/// loop is not running, never from a signal handler (they take locks). The
/// watch may be set from any thread.
class TARVEX_API LoopInspect {
 public:
  LoopInspect() = delete;

  /// The loop's figures so far; all zero for a loop that has never run.
  /// Within a handler's call, the pass under way is counted up to its poll.
  static LoopFigures figures(const Multiplexer& loop);

  /// Turns the slow-callback watch on (`threshold_ms` > 0) or off (0). While
  /// on, a handler's process() or a timer callback called by the loop that
  /// takes `threshold_ms` or longer is logged in one line naming it (the
  /// handler's class and descriptor, or the callback's symbol) and the time
  /// it took; the first such line of a run is written, then at most one a
  /// minute with the count held back. Off, a call costs the loop one test;
  /// on, two readings of the coarse monotonic clock, so the time is told
  /// within a kernel tick. Takes effect from the next call.
  static void set_slow_watch(Multiplexer& loop, unsigned int threshold_ms);
  /// The watch's threshold in ms; 0 while it is off.
  static unsigned int slow_watch(const Multiplexer& loop);

  /// Writes the loop's state to `fd`, one line per object, and returns the
  /// number of lines, or -1 with errno set when a write failed (EAGAIN from a
  /// descriptor that would block: the loop is not held up waiting for it;
  /// EPIPE, never SIGPIPE, from a socket or pipe whose reader has gone).
  /// Allocates nothing and costs time in proportion to what it lists.
  ///
  /// A line is a word naming the object's kind, then `key=value` fields
  /// separated by single blanks. A value never holds a blank, '=', '%' or a
  /// control character: those are written as %XX (hex), so a script splits
  /// on blanks and then on the first '='. The kinds:
  ///
  ///   loop handlers=N timers=N passes= events= timers_fired= slow_calls=
  ///        wait_ms= work_ms= watch_ms= running=0|1
  ///   handler fd= events=IN,OUT,... class=<dynamic type> [what the
  ///        library's own handler classes hold: buffered=, trans_pending=,
  ///        queued=, above_mark=, high_water=, low_water=, paused=, path=,
  ///        retry=pending|none, reopen_delay_ms=, clients=, backing_off=,
  ///        pending= (LoopPost), started= (a worker), rate_ms=]
  ///   timer due_in_ms= callback=<symbol, or ? with object=file+0xoffset>
  ///        data=0x... [for the library's own timer functions, whose they
  ///        are: owner=<class> and owner_fd=, or path= and retry=]
  ///   transactions owner=fd<N>|extra<N> queued=N
  ///   transaction owner= pos= class= state=queued|in_flight|finished
  ///
  /// The transaction queues listed are those of registered handlers that
  /// are also TransactionManagers, and the `extra_count` managers at
  /// `extra` that the daemon keeps elsewhere. A worker's own loop runs on
  /// its thread and is not entered: the worker dumps it itself.
  static int dump(const Multiplexer& loop, int fd, const TransactionManager* const* extra = nullptr,
                  size_t extra_count = 0);
  /// The same lines as one string, each ended by a newline.
  static std::string dump(const Multiplexer& loop, const TransactionManager* const* extra = nullptr,
                          size_t extra_count = 0);
};

#endif  // TARVEX_LOOP_INSPECT_H
