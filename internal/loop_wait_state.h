// SPDX-License-Identifier: Apache-2.0
// State a Multiplexer keeps beyond its fixed members.
//
// The binary interface of Multiplexer is fixed to its last data member, so a
// loop that needs more (its epoll set, the figures it chooses its wait by)
// keeps it here, in a record looked up by the loop's address. The record is
// made on demand and lives as long as the loop: ~Multiplexer drops it.
//
//   tarvex::internal::WaitState* s = tarvex::internal::wait_state(loop);  // find or make
//   tarvex::internal::WaitState* s = tarvex::internal::find_wait_state(loop);  // or null
//   tarvex::internal::drop_wait_state(loop);  // from ~Multiplexer
//
// Cost: one lookup in a hash table under a lock. The loop looks its record
// up once per call of run() and keeps the pointer for the passes of that
// call, also in a thread-local entry (t_running) where its own rebuilds and
// registration changes during the run find it without the lock; other calls
// look it up only while some loop of the process has a record at all
// (wait_states_exist(), one relaxed load), so a process whose loops never
// need one pays nothing.
//
// Threads: the table is shared by every loop of the process and its lock
// makes finding, making and dropping records safe from any thread, so a loop
// may be made on one thread and run on another. A record itself belongs to
// its loop and is used by the thread that uses the loop, like the loop's own
// members.
//
// fork: the table's lock is held across fork() (pthread_atfork), so a child
// never inherits it locked, and fork_generation() changes in every child: a
// record that holds kernel objects shared with the parent (an epoll set)
// compares it to see that it now lives in a child and must build its own.
#ifndef TARVEX_INTERNAL_LOOP_WAIT_STATE_H
#define TARVEX_INTERNAL_LOOP_WAIT_STATE_H

#include <atomic>

#include "event/epoll_wait.h"

class Multiplexer;

namespace tarvex::internal {

struct WaitState {
  // How the loop waits: the choice between poll and epoll and the epoll set.
  EpollWait wait;
};

/// The loop's record, made when it has none.
WaitState* wait_state(const Multiplexer* loop);

/// The loop's record, or null when it has none.
WaitState* find_wait_state(const Multiplexer* loop);

/// Frees the loop's record, if it has one; one that a run() of the loop
/// still holds is freed by that run when it returns (free_orphaned_wait_state).
void drop_wait_state(const Multiplexer* loop);

// The loop whose run() is innermost on this thread, and its record (null
// while it has none): its own calls during the run (a rebuild, an
// unregistration from a hook) find the record here without the table's lock.
struct RunningLoop {
  const Multiplexer* loop = nullptr;
  WaitState* state = nullptr;
};
extern thread_local RunningLoop t_running;

extern std::atomic<unsigned int> g_wait_states;
extern std::atomic<unsigned int> g_fork_generation;

/// Frees a record that drop_wait_state left to the run holding it.
inline void free_orphaned_wait_state(WaitState* state) {
  delete state;
}

/// Takes `fd` out of the loop's epoll set, if it is there, before the
/// number is closed or let go of.
void forget_loop_fd(const Multiplexer* loop, int fd);

/// False while no loop of the process has a record: lookups can be skipped.
inline bool wait_states_exist() {
  return g_wait_states.load(std::memory_order_relaxed) != 0;
}

/// Changes in a child at every fork() of the process.
inline unsigned int fork_generation() {
  return g_fork_generation.load(std::memory_order_relaxed);
}

/// The loop's record or null, from the running loop's entry when it is that
/// loop, from the table otherwise; nothing at all is looked up while no loop
/// of the process has a record.
inline WaitState* wait_state_if_any(const Multiplexer* loop) {
  if (!wait_states_exist()) return nullptr;
  if (t_running.loop == loop) return t_running.state;
  return find_wait_state(loop);
}

}  // namespace tarvex::internal

#endif  // TARVEX_INTERNAL_LOOP_WAIT_STATE_H
