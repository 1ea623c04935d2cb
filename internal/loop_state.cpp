// SPDX-License-Identifier: Apache-2.0
#include "internal/loop_state.h"

#include <pthread.h>
#include <tarvex/multiplexer.h>

#include <cstdio>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "internal/demangle.h"
#include "log/log_internal.h"

namespace tarvex::internal {

thread_local LoopRun* t_innermost_run = nullptr;

namespace {

// The records of the loops that have one. A process keeps a handful of
// loops, so a list searched from the front does; it is searched once per
// run() call and once per destroyed loop, never per pass.
struct Table {
  std::mutex lock;
  std::vector<LoopState*> records;
};

Table* g_table = nullptr;  // set once, by the first table() call

Table* make_table() {
  g_table = new Table;
  // A fork made while another thread holds the lock would leave it held for
  // good in the child, whose first loop would then hang in run(): the lock
  // is taken across the fork and let go on both sides.
  pthread_atfork([] { g_table->lock.lock(); }, [] { g_table->lock.unlock(); },
                 [] { g_table->lock.unlock(); });
  return g_table;
}

Table& table() {
  static Table* t = make_table();  // never destroyed: loops may outlive static destruction
  return *t;
}

// Made when the library is loaded, before the daemon starts a thread: a fork
// while another thread is still making it would leave the child waiting on it.
const bool g_table_made = (table(), true);

LoopState* find_locked(Table& t, const Multiplexer* loop) {
  for (LoopState* s : t.records) {
    if (s->loop == loop) return s;
  }
  return nullptr;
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
  Table& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  LoopState* s = find_locked(t, loop);
  if (s == nullptr) {
    s = new LoopState(loop);
    t.records.push_back(s);
  }
  return s;
}

void drop_loop_state(const Multiplexer* loop) {
  Table& t = table();
  LoopState* s = nullptr;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    for (size_t i = 0; i < t.records.size(); ++i) {
      if (t.records[i]->loop == loop) {
        s = t.records[i];
        t.records[i] = t.records.back();
        t.records.pop_back();
        break;
      }
    }
  }
  if (s == nullptr) return;
  // A run of the loop still under way (the loop destroyed from inside one of
  // its callbacks) keeps the record until it ends.
  if (s->runs > 0) {
    s->dropped = true;
    return;
  }
  delete s;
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

void LoopState::timed_process(FdHandler* handler, int events) {
  // Taken before the call, which may destroy the handler.
  const std::type_info& type = typeid(*handler);
  const int fd = handler->fd;
  bool ok_before;
  bool ok_after;
  int64_t before = loop_clock_ns(&ok_before);
  handler->process(events);
  int64_t took = loop_clock_ns(&ok_after) - before;
  // The watch may have been turned off during the call.
  int64_t threshold = watch_ns.load(std::memory_order_relaxed);
  if (!ok_before || !ok_after || threshold == 0 || took < threshold) return;
  ++figures.slow_calls;
  unsigned int held = 0;
  if (!slow_lines.admit(&held)) return;
  char name[256];
  class_name(type, name, sizeof name);
  char tail[64];
  held_tail(held, tail, sizeof tail);
  TARVEX_LOG("slow callback: %s fd=%d process took %lld ms (watch %lld ms)%s\n", name, fd,
             static_cast<long long>(took / 1000000), static_cast<long long>(threshold / 1000000),
             tail);
}

void LoopState::timed_timer(const TimerManager::Timer* timer) {
  void (*const callback)(void*) = timer->callback;
  bool ok_before;
  bool ok_after;
  int64_t before = loop_clock_ns(&ok_before);
  callback(timer->data);
  int64_t took = loop_clock_ns(&ok_after) - before;
  int64_t threshold = watch_ns.load(std::memory_order_relaxed);
  if (!ok_before || !ok_after || threshold == 0 || took < threshold) return;
  ++figures.slow_calls;
  unsigned int held = 0;
  if (!slow_lines.admit(&held)) return;
  char name[256];
  function_name(reinterpret_cast<const void*>(callback), name, sizeof name);
  char tail[64];
  held_tail(held, tail, sizeof tail);
  TARVEX_LOG("slow callback: timer %s took %lld ms (watch %lld ms)%s\n", name,
             static_cast<long long>(took / 1000000), static_cast<long long>(threshold / 1000000),
             tail);
}

}  // namespace tarvex::internal
