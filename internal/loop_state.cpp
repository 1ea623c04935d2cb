// SPDX-License-Identifier: Apache-2.0
#include "internal/loop_state.h"

#include <tarvex/multiplexer.h>

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <typeinfo>
#include <unordered_map>

#include "internal/demangle.h"
#include "log/log_internal.h"

namespace tarvex::internal {

__thread LoopRun* t_innermost_run TARVEX_LOOP_TLS = nullptr;
std::atomic<unsigned int> g_wait_states{0};
std::atomic<unsigned int> g_fork_generation{0};

namespace {

// The records of the loops that have one: searched once per run() call, once
// per destroyed loop and by the calls made outside a run, never per pass.
struct Table {
  std::mutex lock;
  std::unordered_map<const Multiplexer*, LoopState*> records;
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

// Made when the library is loaded, before the daemon starts a thread: a fork
// while another thread is still making it would leave the child waiting on it.
const bool g_table_made = (table(), true);

// Changes (under the table's lock) whenever what loop_state() or
// find_wait_state() answers for some loop may change: a record dropped, a
// wait part put in use.
std::atomic<uint64_t> g_answers_gen{1};

void answers_changed() {
  g_answers_gen.store(g_answers_gen.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The last answer of find_wait_state() on this thread. A daemon that drives
// a big loop between runs (registrations, mask changes) asks for the same
// loop again and again: without the table's lock, which threads with loops
// of their own would otherwise all take. The same thread-local model as the
// timers' (see timer_manager.cpp).
struct LastAnswer {
  const Multiplexer* loop;
  LoopState* state;
  uint64_t gen;
};
thread_local LastAnswer t_last_answer TARVEX_LOOP_TLS = {nullptr, nullptr, 0};
// The same for loop_state(), whose answer is the record whatever its wait
// part: every run() asks it once.
thread_local LastAnswer t_last_record TARVEX_LOOP_TLS = {nullptr, nullptr, 0};

LoopState* find_locked(Table& t, const Multiplexer* loop) {
  auto it = t.records.find(loop);
  return it == t.records.end() ? nullptr : it->second;
}

LoopState* make_locked(Table& t, const Multiplexer* loop) {
  LoopState*& slot = t.records[loop];
  if (slot == nullptr) slot = new LoopState(loop);
  return slot;
}

// Under the table's lock: changed there only, so plain stores suffice.
void use_wait_locked(LoopState* s) {
  if (s->has_wait.load(std::memory_order_relaxed)) return;
  s->has_wait.store(true, std::memory_order_relaxed);
  g_wait_states.store(g_wait_states.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  answers_changed();
}

int64_t loop_clock_ns(bool* ok) {
  timespec t = {};
  *ok = sys::calls.clock_gettime(kLoopClock, &t) == 0;
  if (!*ok) return 0;  // a failed reading may leave anything there
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The held-back count as the line's tail: "" or " (N more since the last line)".
void held_tail(unsigned int held, char* out, size_t size) {
  out[0] = '\0';
  if (held != 0) snprintf(out, size, " (%u more since the last line)", held);
}

}  // namespace

LoopState* find_loop_state(const Multiplexer* loop) {
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  return find_locked(t, loop);
}

LoopState* loop_state(const Multiplexer* loop) {
  LastAnswer& last = t_last_record;
  if (last.loop == loop && last.gen == g_answers_gen.load(std::memory_order_acquire)) {
    return last.state;
  }
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  LoopState* s = make_locked(t, loop);
  last = LastAnswer{loop, s, g_answers_gen.load(std::memory_order_relaxed)};
  return s;
}

LoopState* wait_state(const Multiplexer* loop) {
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  LoopState* s = make_locked(t, loop);
  use_wait_locked(s);
  return s;
}

void use_wait(LoopState* s) {
  if (s->has_wait.load(std::memory_order_relaxed)) return;
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  use_wait_locked(s);
}

LoopState* find_wait_state(const Multiplexer* loop) {
  LastAnswer& last = t_last_answer;
  if (last.loop == loop && last.gen == g_answers_gen.load(std::memory_order_acquire)) {
    return last.state;
  }
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  LoopState* s = find_locked(t, loop);
  if (s != nullptr && !s->has_wait.load(std::memory_order_relaxed)) s = nullptr;
  last = LastAnswer{loop, s, g_answers_gen.load(std::memory_order_relaxed)};
  return s;
}

void forget_loop_fd(const Multiplexer* loop, int fd) {
  if (fd < 0) return;
  if (LoopState* s = wait_state_if_any(loop)) s->wait.forget(fd);
}

void drop_loop_state(const Multiplexer* loop) {
  LoopState* s = nullptr;
  {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.records.find(loop);
    if (it == t.records.end()) return;
    s = it->second;
    t.records.erase(it);
    answers_changed();
    if (s->has_wait.load(std::memory_order_relaxed)) {
      g_wait_states.store(g_wait_states.load(std::memory_order_relaxed) - 1,
                          std::memory_order_relaxed);
    }
    // Destroyed inside its own run: a loop made later at the same address is
    // another loop, and the run's entry must not find this record for it.
    s->loop = nullptr;
  }
  // A run of the loop still under way (the loop destroyed from inside one of
  // its callbacks) keeps the record until it ends.
  if (s->runs > 0) {
    s->dropped = true;
    return;
  }
  delete s;  // closes the loop's epoll set, outside the lock
}

LoopRun::LoopRun(const Multiplexer* loop, const TimerManager* t)
    : state(*loop_state(loop)), timers(t), outer_(t_innermost_run) {
  // A run nested in one of the same loop's calls: the outer pass's work
  // so far is counted before this run takes the mark over.
  if (state.runs > 0) {
    state.share_out(&state.figures.work_ns);
  } else {
    bool ok;
    state.mark_ns = loop_clock_ns(&ok);
    state.have_mark = ok;
  }
  ++state.runs;
  t_innermost_run = this;
}

LoopRun::~LoopRun() {
  t_innermost_run = outer_;
  state.share_out(&state.figures.work_ns);
  if (--state.runs == 0 && state.dropped) delete &state;
}

namespace {

// What the line of a slow call tells.
struct SlowCall {
  long long took_ms;
  long long watch_ms;
  char tail[64];  // the held-back count
};

// Makes `call` under the watch of `s`: true when it was slow and its line is
// to be written, with what the line tells in `*slow`.
template <typename Call>
bool timed_call(LoopState& s, Call&& call, SlowCall* slow) {
  bool ok_before;
  bool ok_after;
  int64_t before = loop_clock_ns(&ok_before);
  call();
  int64_t took = loop_clock_ns(&ok_after) - before;
  // The watch may have been turned off during the call.
  int64_t threshold = s.watch_ns.load(std::memory_order_relaxed);
  if (!ok_before || !ok_after || threshold == 0 || took < threshold) return false;
  ++s.figures.slow_calls;
  unsigned int held = 0;
  if (!s.slow_lines.admit(&held)) return false;
  slow->took_ms = static_cast<long long>(took / 1000000);
  slow->watch_ms = static_cast<long long>(threshold / 1000000);
  held_tail(held, slow->tail, sizeof slow->tail);
  return true;
}

}  // namespace

void LoopState::timed_process(FdHandler* handler, int events) {
  // Taken before the call, which may destroy the handler.
  const std::type_info& type = typeid(*handler);
  const int fd = handler->fd;
  SlowCall slow;
  if (!timed_call(
          *this, [&] { handler->process(events); }, &slow))
    return;
  char name[256];
  class_name(type, name, sizeof name);
  TARVEX_LOG("slow callback: %s fd=%d process took %lld ms (watch %lld ms)%s\n", name, fd,
             slow.took_ms, slow.watch_ms, slow.tail);
}

void LoopState::timed_timer(const TimerManager::Timer* timer) {
  void (*const callback)(void*) = timer->callback;
  void* const data = timer->data;
  SlowCall slow;
  if (!timed_call(
          *this, [&] { callback(data); }, &slow))
    return;
  char name[256];
  function_name(reinterpret_cast<const void*>(callback), name, sizeof name);
  TARVEX_LOG("slow callback: timer %s took %lld ms (watch %lld ms)%s\n", name, slow.took_ms,
             slow.watch_ms, slow.tail);
}

}  // namespace tarvex::internal
