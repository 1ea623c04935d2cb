// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_TIMER_MANAGER_H
#define TARVEX_TIMER_MANAGER_H

#include <time.h>

#include <list>

#include "tarvex_export.h"

/// The one-shot timers of one event loop, on CLOCK_BOOTTIME.
///
/// Timers are kept in a list ordered by due time; timers with the same due time
/// fire in the order they were inserted. Every operation and every callback
/// runs on the thread of the loop that owns the manager; nothing is locked.
/// Insertion walks the list: made for the handful of timers a daemon keeps.
/// The record and list node of a timer that fired or was deleted are kept
/// for the next create_timer on the same thread (up to 1024 per thread,
/// freed when the thread ends), so re-arming a timer allocates nothing;
/// after clear() they are handed out again in address order. A manager (and
/// the Multiplexer that holds it) may be destroyed from inside one of its own
/// timer callbacks: run() then returns as soon as that callback does, without
/// touching it again, and the timers that were still due are freed unfired.
class TARVEX_API TimerManager {
 public:
  /// A pending timer. A Timer* handle is valid only while the timer is pending:
  /// once it has fired or been deleted its record is reused for a timer
  /// created later on the same thread, often the very next one, so the holder
  /// must drop the pointer: a stale handle passed back to del_timer or
  /// set_new_due_time deletes or moves whichever timer got the record. A
  /// debug build (NDEBUG not defined) keeps the records of the last 256
  /// timers gone on a thread out of reuse and catches a stale handle to one
  /// of them: one log line naming the call, then abort().
  struct Timer {
    timespec due;             // read-only once pending: absolute CLOCK_BOOTTIME due time
    void (*callback)(void*);  // read-only once pending: called once when it fires
    void* data;               // read-only once pending: argument passed to callback
  };

  std::list<Timer*> timer_list;  // read-only: pending timers, earliest due first; owned

  TimerManager();
  /// Frees every pending timer without calling it.
  ~TimerManager();

  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  /// Creates a timer due `ms` milliseconds from now and returns its handle, or
  /// null (nothing allocated, nothing logged) when the clock cannot be read.
  /// Delays above INT_MAX are taken as INT_MAX (about 24.8 days).
  Timer* create_timer(unsigned int ms, void (*callback)(void*), void* data);
  /// As create_timer, but keeps the handle: 0, or -1 (logged) when the clock
  /// cannot be read.
  int add_timer(unsigned int ms, void (*callback)(void*), void* data);
  /// Inserts a record the caller allocated with new and filled in (absolute
  /// due time); ownership passes to the manager. Returns its list position,
  /// or timer_list.end() with nothing inserted for a null record. The record
  /// of a timer that has fired or been deleted (a callback's own included) is
  /// the manager's to reuse, never one to insert: a debug build catches it
  /// as it does a stale handle.
  std::list<Timer*>::iterator insert_timer(Timer* timer);
  /// The position of `timer` in timer_list, or timer_list.end() when it is not
  /// pending.
  std::list<Timer*>::iterator find(Timer* timer);
  /// Moves a pending timer to `ms` from now (clamped like create_timer): 0, or
  /// -1 with nothing changed when it is not pending or the clock fails.
  int set_new_due_time(Timer* timer, unsigned int ms);
  /// Deletes a pending timer without calling it; ignores one that is not
  /// pending (null included).
  void del_timer(Timer* timer);
  /// Deletes every pending timer whose callback is `callback`, calling none.
  void del_timer(void (*callback)(void*));
  /// How long poll may wait: sets `ms` to -1 when nothing is pending, else to
  /// the milliseconds until the first due time (0 when it has passed, at most
  /// INT_MAX) and returns 0. Returns -1 with `ms` untouched when the clock
  /// cannot be read. The milliseconds are truncated, so they may be 0 while
  /// the timer is still up to a millisecond ahead; Multiplexer::run rounds
  /// its own wait up instead.
  int next_time(int& ms) const;
  /// Fires every timer due at one reading of the clock, in order. Callbacks may
  /// create and delete timers; a timer deleted by an earlier callback does not
  /// fire.
  void run();
  /// Frees every pending timer without calling it; all handles become stale.
  void clear();
};

/// `t` plus `ms` milliseconds, with a single upward carry of tv_nsec.
TARVEX_API timespec operator+(const timespec& t, int ms);
/// `a` minus `b` in milliseconds; seconds and nanoseconds are truncated
/// separately and the result wraps to int.
TARVEX_API int operator-(const timespec& a, const timespec& b);
/// True when `a` is earlier than `b`.
TARVEX_API bool operator<(const timespec& a, const timespec& b);

#endif  // TARVEX_TIMER_MANAGER_H
