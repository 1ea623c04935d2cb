// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_MULTIPLEXER_H
#define TARVEX_MULTIPLEXER_H

#include <poll.h>

#include <cstddef>
#include <vector>

#include "tarvex_export.h"
#include "timer_manager.h"

class FdHandler;

/// A single-threaded, level-triggered poll(2) event loop.
///
/// Handlers are registered with an event mask and called with the events poll
/// reported, in registration order. Handlers and timer callbacks may register,
/// unregister and change masks at any time on the loop's thread: removals and
/// withdrawn events take effect at once for the pass under way, additions from
/// the next poll; a registered handler's FdHandler::close counts as a removal
/// for the pass under way, and its old number is not polled again. The loop
/// never deletes, closes or unregisters a handler on its own; every handler
/// bound to a loop must be destroyed before the loop. The loop itself may be
/// deleted from inside one of its timer callbacks or handlers: run() then
/// returns 0 as soon as that call returns, touching nothing of the loop.
/// One thread at a time uses a loop, its timers and its handlers.
class TARVEX_API Multiplexer {
 public:
  struct PollingEntry {
    FdHandler* handler;  // read-only: not owned
    int events;          // read-only: poll(2) bits the handler wants; may be 0
  };

  bool running;                       // public: run() goes on while set
  std::vector<PollingEntry> entries;  // read-only: registrations, in registration order
  bool array_dirty;                   // private: polling arrays must be rebuilt
  size_t array_capacity;              // private: slots in each polling array (multiple of 32)
  unsigned int polling_count;         // private: slots in use; the count passed to poll
  pollfd* polling_fds;                // private: the poll array; owned
  FdHandler** polling_handlers;       // private: handler of each slot, null once removed
  TimerManager timers;                // public (its calls): the loop's one-shot timers

  /// An empty loop with `running` set.
  Multiplexer();
  /// Frees the polling arrays and the pending timers (without calling them).
  /// Registered handlers are not touched.
  ~Multiplexer();

  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  /// Registers `handler` with `events`: 0, or -1 (nothing changed) when it is
  /// already registered, or null (EINVAL). It is polled from the next iteration.
  int register_fd(FdHandler* handler, int events);
  /// Removes the registration; the handler is not called again, even later in
  /// the pass under way. Does nothing for a handler that is not registered.
  void unregister_fd(FdHandler* handler);
  /// Adds bits to the mask, effective from the next poll: 0, or -1 when the
  /// handler is not registered.
  int add_events(FdHandler* handler, int events);
  /// Withdraws bits from the mask and from the results of the pass under way:
  /// 0, or -1 when the handler is not registered.
  int del_events(FdHandler* handler, int events);
  /// Clears bits from the handler's results of the pass under way only.
  void clear_cur_events(FdHandler* handler, int events);
  /// Skips the handler for the rest of the pass under way; it stays registered
  /// and is polled again from the next iteration.
  void remove_cur_handler(FdHandler* handler);
  /// Index of the handler's entry, or entries.size() when it has none.
  size_t find_handler(FdHandler* handler);
  /// Slot of the handler in the polling arrays, or polling_count when none
  /// (always for null: a slot whose handler was removed is nobody's).
  size_t find_current_handler(FdHandler* handler);
  /// Rebuilds the polling arrays from the table (entries with mask 0 get no
  /// slot). The arrays grow in steps of 32 slots and never shrink.
  void prepare_polling_array();
  /// Runs the loop until `running` is found clear; always returns 0.
  ///
  /// Each pass waits until a descriptor is ready or the first timer is due:
  /// without a pending timer, without limit (no wake-up at all); otherwise
  /// for the wait until the first due time rounded up to whole milliseconds,
  /// so the loop wakes once per expiry, never before the due time, and on an
  /// idle machine about a millisecond after it at most.
  ///
  /// Due times are on CLOCK_BOOTTIME, which counts while the device is
  /// suspended; poll's timeout runs on the monotonic clock, which does not.
  /// A wait longer than 50 ms is therefore also bounded by a timer
  /// descriptor on CLOCK_BOOTTIME armed with the absolute due time and polled
  /// beside the handlers: a timer that falls due during a suspend fires as
  /// soon as the device resumes. A shorter wait has at most 50 ms of its
  /// monotonic timeout left after a resume, so its timer fires at most 50 ms
  /// after it. Should no timer descriptor be had (out of descriptors), each
  /// wait is cut to 10 s instead, and timers fire at most 10 s after a resume.
  /// The descriptor is close-on-exec, made on the first long wait and closed
  /// when run returns; it is set again only when the first due time moves
  /// earlier or has come, so busy passes make no extra system call.
  int run();
};

#endif  // TARVEX_MULTIPLEXER_H
