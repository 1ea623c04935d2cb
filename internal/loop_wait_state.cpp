// SPDX-License-Identifier: Apache-2.0
#include "internal/loop_wait_state.h"

#include <pthread.h>

#include <mutex>
#include <unordered_map>

namespace tarvex::internal {

std::atomic<unsigned int> g_wait_states{0};
std::atomic<unsigned int> g_fork_generation{0};
thread_local RunningLoop t_running;

namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<const Multiplexer*, WaitState*> records;
};

void lock_for_fork();
void unlock_after_fork_parent();
void unlock_after_fork_child();

// Made on first use and never freed: a loop destroyed from a static
// destructor still finds it.
Table& table() {
  static Table* t = [] {
    Table* made = new Table;
    pthread_atfork(lock_for_fork, unlock_after_fork_parent, unlock_after_fork_child);
    return made;
  }();
  return *t;
}

void lock_for_fork() {
  table().lock.lock();
}
void unlock_after_fork_parent() {
  table().lock.unlock();
}
void unlock_after_fork_child() {
  // One thread in the child: a plain store (no read-modify-write, which on
  // 64-bit ARM would pull in the C library's outline-atomics helpers).
  g_fork_generation.store(g_fork_generation.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
  table().lock.unlock();
}

}  // namespace

WaitState* wait_state(const Multiplexer* loop) {
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  WaitState*& slot = t.records[loop];
  if (slot == nullptr) {
    slot = new WaitState;
    // Changed under the lock only, so a plain store suffices.
    g_wait_states.store(g_wait_states.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  }
  if (t_running.loop == loop) t_running.state = slot;  // made from inside its run
  return slot;
}

WaitState* find_wait_state(const Multiplexer* loop) {
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.records.find(loop);
  return it == t.records.end() ? nullptr : it->second;
}

void forget_loop_fd(const Multiplexer* loop, int fd) {
  if (fd < 0) return;
  if (WaitState* s = wait_state_if_any(loop)) s->wait.forget(fd);
}

void drop_wait_state(const Multiplexer* loop) {
  WaitState* gone = nullptr;
  {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.records.find(loop);
    if (it == t.records.end()) return;
    gone = it->second;
    t.records.erase(it);
    // Destroyed inside its own run: a loop made later at the same address is
    // another loop.
    if (t_running.loop == loop) t_running = RunningLoop{};
    g_wait_states.store(g_wait_states.load(std::memory_order_relaxed) - 1,
                        std::memory_order_relaxed);
  }
  // A run() of the loop still under way holds the record: it frees it.
  if (gone->wait.depth > 0) {
    gone->wait.orphaned = true;
    return;
  }
  delete gone;  // closes the loop's epoll set, outside the lock
}

}  // namespace tarvex::internal
