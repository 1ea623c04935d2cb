// SPDX-License-Identifier: Apache-2.0
#include <tarvex/timer_manager.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

#include "internal/loop_state.h"
#include "internal/sys_calls.h"
#include "log/log_internal.h"
#include "timer/timer_wait.h"

namespace {

// tv_nsec as the ordering (seconds first) sees it, held to [0, 1e9]: a
// record inserted with a tv_nsec of a second or more is due once the clock's
// seconds pass its own, at the start of the next second, and one with a
// negative tv_nsec at the start of its own second. The waits below then end
// when run() finds the timer due, neither days later nor at once.
inline int64_t ordered_nsec(long nsec) {
  return nsec < 0 ? 0 : (nsec > 1000000000L ? 1000000000 : nsec);
}

// `due` - `now` as seconds and nanoseconds, each step checked, since due
// times far ahead (a timer meant to never fire, inserted with tv_sec at its
// maximum) overflow even 64-bit arithmetic. False when the difference leaves
// the range in which a wait of INT_MAX ms is told apart; `far_ahead` then
// says which way it went.
bool diff_parts(const timespec& due, const timespec& now, int64_t& sec, int64_t& nsec,
                bool& far_ahead) {
  constexpr int64_t kFarSeconds = INT_MAX / 1000 + 2;  // beyond: the int range is left
  if (__builtin_sub_overflow(static_cast<int64_t>(due.tv_sec), static_cast<int64_t>(now.tv_sec),
                             &sec)) {
    far_ahead = due.tv_sec > now.tv_sec;
    return false;
  }
  if (sec > kFarSeconds || sec < -kFarSeconds) {
    far_ahead = sec > 0;
    return false;
  }
  nsec = ordered_nsec(due.tv_nsec) - ordered_nsec(now.tv_nsec);
  return true;
}

// The wait from `now` until `due` in ms, truncated as operator- does but held
// to [0, INT_MAX] instead of wrapping: a due time far ahead must not turn into
// a wait of 0 and a busy loop, nor one long past into a wait of days.
int wait_ms(const timespec& due, const timespec& now) {
  int64_t sec;
  int64_t nsec;
  bool far_ahead;
  if (!diff_parts(due, now, sec, nsec, far_ahead)) return far_ahead ? INT_MAX : 0;
  int64_t d = sec * 1000 + nsec / 1000000;
  return d <= 0 ? 0 : (d > INT_MAX ? INT_MAX : static_cast<int>(d));
}

// The exact difference `due` - `now` in nanoseconds, or false as diff_parts
// says; `far_ahead` then says whether `due` lies ahead.
bool diff_ns(const timespec& due, const timespec& now, int64_t& ns, bool& far_ahead) {
  int64_t sec;
  int64_t nsec;
  if (!diff_parts(due, now, sec, nsec, far_ahead)) return false;
  ns = sec * 1000000000LL + nsec;
  return true;
}

bool read_clock(timespec& now) {
  return tarvex::sys::calls.clock_gettime(CLOCK_BOOTTIME, &now) == 0;
}

using Timer = TimerManager::Timer;
using TimerList = std::list<Timer*>;

// The records and list nodes of timers that have gone are kept for this
// thread's next timers: a timer that fires or is deleted leaves its list node
// in the thread's spares with its record still in it, and create_timer takes
// both back, so a daemon that keeps re-arming its timers allocates nothing.
// Both were made with plain new; a record is freed with delete when there is
// no room, and the rest when the thread ends. Per thread, as a manager is
// used by one thread at a time and has no room for more members.
//
// Spares are handed out most recent first (the warmest memory). A debug
// build instead hands out the oldest first and holds the most recent ones
// back, so that a stale handle passed back still names a spare and can be
// told from a pending timer (see check_not_retired).
#ifdef NDEBUG
constexpr bool kHoldBack = false;
constexpr size_t kHeldBack = 0;
#else
constexpr bool kHoldBack = true;
constexpr size_t kHeldBack = tarvex::kStaleHandleWindow;
#endif
constexpr size_t kMaxSpares = 1024 + kHeldBack;  // about 80 KiB of heap per thread

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG) && _GLIBCXX_USE_CXX11_ABI
// libstdc++ relinks list nodes in out-of-line functions of its shared
// library (std::list::splice), which a timer would call twice on its way
// through. The same pointer steps are made here on its node type, with the
// stored sizes kept, and a spare node waits in a singly linked chain of its
// own instead of a list: two stores to keep it, two loads to take it back.
// libc++'s splice is inline already; there the spares are a list.
using NodeBase = std::__detail::_List_node_base;

struct ListInternals : TimerList {
  static size_t& size_of(TimerList& list) {
    return (list.*(&ListInternals::_M_impl))._M_node._M_size;
  }
};

inline Timer*& record_of(NodeBase* n) {
  return *static_cast<std::_List_node<Timer*>*>(n)->_M_valptr();
}

inline void unlink(TimerList& list, NodeBase* n) {
  n->_M_prev->_M_next = n->_M_next;
  n->_M_next->_M_prev = n->_M_prev;
  --ListInternals::size_of(list);
}

inline void link_before(TimerList& list, NodeBase* pos, NodeBase* n) {
  n->_M_next = pos;
  n->_M_prev = pos->_M_prev;
  pos->_M_prev->_M_next = n;
  pos->_M_prev = n;
  ++ListInternals::size_of(list);
}

// Moves the node at `it` of `from` in front of `pos` of `to` (another list,
// or the same one with `pos` not at `it`): std::list::splice of one element.
inline void move_node(TimerList& to, TimerList::iterator pos, TimerList& from,
                      TimerList::iterator it) {
  unlink(from, it._M_node);
  link_before(to, pos._M_node, it._M_node);
}

// A chain through the nodes' next pointers, taken from the head. Constant-
// initialised and trivially destructible; holds nothing until start().
class Spares {
 public:
  size_t size() const { return started_ ? kMaxSpares - room_ : 0; }
  void start() {
    started_ = true;
    room_ = kMaxSpares;
  }
  // Moves the node at `it` of `list` into the spares; false, with nothing
  // done, when there is no room (or the spares have not started).
  bool put(TimerList& list, TimerList::iterator it) {
    if (__builtin_expect(room_ == 0, 0)) return false;
    unlink(list, it._M_node);
    add(it._M_node);
    return true;
  }
  // As put, for a node that is in no list.
  bool keep(NodeBase* n) {
    if (__builtin_expect(room_ == 0, 0)) return false;
    add(n);
    return true;
  }
  // Moves the spare to be handed out next in front of `pos` of `list` and
  // returns its record; null when there is none to give.
  Timer* take(TimerList& list, TimerList::iterator pos) {
    NodeBase* n = head_;
    if (__builtin_expect(n == nullptr || (kHoldBack && size() <= kHeldBack), 0)) return nullptr;
    head_ = n->_M_next;
    ++room_;
    link_before(list, pos._M_node, n);
    Timer* timer = record_of(n);
    if (timer == nullptr) __builtin_unreachable();  // a spare keeps its record
    return timer;
  }
  bool contains(const Timer* timer) const {
    for (NodeBase* n = head_; n != nullptr; n = n->_M_next) {
      if (record_of(n) == timer) return true;
    }
    return false;
  }
  // Frees every spare, record and node; no more are kept.
  void free_all() {
    TimerList nodes;  // its destructor frees the nodes as it made them
    while (head_ != nullptr) {
      NodeBase* n = head_;
      head_ = n->_M_next;
      delete record_of(n);
      link_before(nodes, nodes.end()._M_node, n);
    }
    room_ = 0;
    started_ = false;
  }

 private:
  void add(NodeBase* n) {
    --room_;
    if (kHoldBack) {  // first in, first out
      n->_M_next = nullptr;
      if (head_ == nullptr) {
        head_ = n;
      } else {
        tail_->_M_next = n;
      }
      tail_ = n;
    } else {
      n->_M_next = head_;
      head_ = n;
    }
  }

  NodeBase* head_ = nullptr;
  NodeBase* tail_ = nullptr;  // the last of the chain, when held back
  size_t room_ = 0;
  bool started_ = false;
};
#else
inline void move_node(TimerList& to, TimerList::iterator pos, TimerList& from,
                      TimerList::iterator it) {
  to.splice(pos, from, it);
}

// A list, made at start().
class Spares {
 public:
  size_t size() const { return list_ == nullptr ? 0 : list_->size(); }
  void start() { list_ = new TimerList; }
  bool put(TimerList& list, TimerList::iterator it) {
    if (__builtin_expect(list_ == nullptr || list_->size() >= kMaxSpares, 0)) return false;
    move_node(*list_, kHoldBack ? list_->end() : list_->begin(), list, it);
    return true;
  }
  Timer* take(TimerList& list, TimerList::iterator pos) {
    if (__builtin_expect(list_ == nullptr || list_->size() <= kHeldBack, 0)) return nullptr;
    Timer* timer = list_->front();
    move_node(list, pos, *list_, list_->begin());
    return timer;
  }
  bool contains(const Timer* timer) const {
    return list_ != nullptr && std::find(list_->begin(), list_->end(), timer) != list_->end();
  }
  void free_all() {
    TimerList* s = list_;
    list_ = nullptr;
    if (s == nullptr) return;
    for (Timer* r : *s) delete r;
    delete s;
  }

 private:
  TimerList* list_ = nullptr;
};
#endif

// Everything the timers keep per thread, reached with one thread-local access
// per operation. Constant-initialised and trivially destructible, so that the
// access needs no guard; the spares start on first use and are freed by
// SparesAtExit. glibc places a library's initial-exec variables in its
// static TLS block, keeping room there for libraries loaded later with
// dlopen, so the address is one offset from the thread pointer; bionic takes
// initial-exec only in libraries loaded at start-up and refuses dlopen of one
// that uses it, so there (and elsewhere) the default model stays, which on
// arm64 is a TLS descriptor call that returns an offset.
struct ThreadTimers {
  Spares spares;
  tarvex::TimerRunWatch* runs;  // innermost watch of a run under way
  bool started;                 // the spares are in use (SparesAtExit is set)
  bool ended;                   // the thread's spares have been freed
};
#if defined(__GLIBC__)
#define TARVEX_TIMERS_TLS __attribute__((tls_model("initial-exec")))
#else
#define TARVEX_TIMERS_TLS
#endif
thread_local ThreadTimers t_timers TARVEX_TIMERS_TLS = {Spares(), nullptr, false, false};

// Frees the thread's spares when the thread ends. A manager destroyed after
// that (a static Multiplexer at exit) frees its records directly.
struct SparesAtExit {
  ~SparesAtExit() {
    ThreadTimers& t = t_timers;
    t.ended = true;
    t.spares.free_all();
  }
};

// Starts the thread's spares and sets them to be freed when it ends. Done
// when the thread makes a manager or a record first comes into one, not when
// the first one goes: the main thread's thread-locals are destroyed at exit
// before its static objects, so spares first kept by a static manager's
// destructor would never be freed.
__attribute__((cold, noinline)) void start_spares(ThreadTimers& t) {
  if (t.started || t.ended) return;
  static thread_local SparesAtExit at_exit;  // its destructor runs when the thread ends
  t.started = true;
  t.spares.start();
}

// Frees the record at `it` and its node.
__attribute__((cold, noinline)) void free_node(TimerList& list, TimerList::iterator it) {
  delete *it;
  list.erase(it);
}

// The spares refused a node: they have not started on this thread yet, are
// full, or have been freed with the thread.
__attribute__((cold, noinline)) void release_slow(ThreadTimers& t, TimerList& list,
                                                  TimerList::iterator it) {
  if (!t.started && !t.ended) {
    start_spares(t);
    if (t.spares.put(list, it)) return;
  }
  free_node(list, it);
}

// Takes the node at `it` out of `list`; its record is kept as a spare or freed.
inline void release(ThreadTimers& t, TimerList& list, TimerList::iterator it) {
  if (__builtin_expect(!t.spares.put(list, it), 0)) release_slow(t, list, it);
}

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG) && _GLIBCXX_USE_CXX11_ABI
// The node of a due timer while its callback runs: out of every list, so
// that the callback's own handle finds nothing and a timer the callback
// creates never gets its record; given up to the spares after the call.
class Calling {
 public:
  // Takes the first node of `list` out of it.
  explicit Calling(TimerList& list) : node_(list.begin()._M_node) { unlink(list, node_); }
  void give_up(ThreadTimers& t) {
    if (__builtin_expect(t.spares.keep(node_), 1)) return;
    TimerList held;
    link_before(held, held.end()._M_node, node_);
    release_slow(t, held, held.begin());
  }

 private:
  NodeBase* node_;
};
#else
class Calling {
 public:
  explicit Calling(TimerList& list) { move_node(held_, held_.begin(), list, list.begin()); }
  void give_up(ThreadTimers& t) { release(t, held_, held_.begin()); }

 private:
  TimerList held_;
};
#endif

// `t` plus `ms` milliseconds, as operator+ adds them. A delay is added as a
// signed int: delays of 2^31 ms and more would turn negative and fire at
// once, so they are held at the longest delay that can be represented (about
// 24.8 days) instead.
inline timespec add_delay(const timespec& t, unsigned int ms) {
  const unsigned int d = ms > INT_MAX ? INT_MAX : ms;
  timespec r;
  r.tv_sec = t.tv_sec + static_cast<time_t>(d / 1000u);
  r.tv_nsec = t.tv_nsec + static_cast<long>(d % 1000u) * 1000000L;
  if (r.tv_nsec > 999999999L) {
    r.tv_sec += 1;
    r.tv_nsec -= 1000000000L;
  }
  return r;
}

// A new node and record, in front of `place`, when the thread has no spare
// to give. The node is made first: the two blocks usually come out of the
// allocator side by side, and a node followed by its record often shares one
// cache line with the record's due time, which is all that a walk along the
// list reads. Node and record stay together as spares.
__attribute__((cold, noinline)) Timer* new_timer(TimerList& list, TimerList::iterator place,
                                                 const timespec& due, void (*callback)(void*),
                                                 void* data) {
  start_spares(t_timers);
  auto it = list.insert(place, nullptr);
  *it = new Timer{due, callback, data};
  return *it;
}

// A debug build catches a handle that is no longer pending but names one of
// this thread's spares: a timer that fired or was deleted, whose record a
// release build may already have given to another timer, which the call
// would then move or delete instead. Such a handle is kept back from reuse
// for the next kStaleHandleWindow timers that go on this thread.
// insert_timer also catches the record of a timer whose callback is being
// called, which the run reuses when the callback returns.
__attribute__((cold, noinline)) void check_not_retired(const char* call, const Timer* timer,
                                                       bool or_calling = false) {
  if (!kHoldBack || timer == nullptr) return;
  if (!t_timers.spares.contains(timer) && !(or_calling && tarvex::TimerRunWatch::is_calling(timer)))
    return;
  TARVEX_LOG(
      "%s: stale timer handle %p: the timer has fired or been deleted, and its record "
      "is reused\n",
      call, static_cast<const void*>(timer));
  abort();
}

// Nanoseconds from `a` to `b` (`a` not later than b), roughly: only to
// choose a direction, so spans beyond 2^33 s are all alike and a tv_nsec out
// of range gives some answer, never an overflow.
inline uint64_t span_ns(const timespec& a, const timespec& b) {
  const uint64_t sec = static_cast<uint64_t>(b.tv_sec) - static_cast<uint64_t>(a.tv_sec);
  if (sec >= (uint64_t{1} << 33)) return UINT64_MAX;
  return sec * 1000000000u + (static_cast<uint64_t>(b.tv_nsec) - static_cast<uint64_t>(a.tv_nsec));
}

// The place for a timer due at `due`: behind every timer due at or before it
// and in front of the first one due later (equal due times first in, first
// out). New timers are mostly due last, so the place is looked for from the
// back, stepping over the timers due later than the new one. In a longer
// list, a due time nearer to the first one's than to the last one's is
// looked for from the front instead, stepping over the timers due at or
// before it: half the walk for due times spread over the list. In a list
// ordered by due time both walks stop at the same place.
constexpr size_t kShortList = 16;

// operator<, in the shape the walks below compile best: both comparisons
// made, one branch on whether the seconds tie (they do for most timers a few
// milliseconds apart).
inline bool earlier(const timespec& a, const timespec& b) {
  const bool by_sec = a.tv_sec < b.tv_sec;
  const bool by_nsec = a.tv_nsec < b.tv_nsec;
  return a.tv_sec == b.tv_sec ? by_nsec : by_sec;
}

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG) && _GLIBCXX_USE_CXX11_ABI
// The walks step along the nodes themselves: one pointer that moves, where
// iterators that must stop at begin() keep two.

// From the back: the first timer from the end that is due at or before `due`
// marks the place (the place is behind it).
inline TimerList::iterator place_from_back(TimerList& list, timespec due) {
  NodeBase* const end = list.end()._M_node;
  NodeBase* at = end->_M_prev;
  while (at != end && earlier(due, record_of(at)->due)) at = at->_M_prev;
  return TimerList::iterator(at->_M_next);
}

// From the front, in a list whose first timer is due at or before `due` and
// whose last one is due after it: the first timer due after `due`.
inline TimerList::iterator place_from_front(TimerList& list, timespec due) {
  NodeBase* at = list.begin()._M_node->_M_next;
  while (!earlier(due, record_of(at)->due)) at = at->_M_next;
  return TimerList::iterator(at);
}
#else
inline TimerList::iterator place_from_back(TimerList& list, timespec due) {
  auto it = list.end();
  while (it != list.begin()) {
    auto prev = std::prev(it);
    if (!earlier(due, (*prev)->due)) break;
    it = prev;
  }
  return it;
}

inline TimerList::iterator place_from_front(TimerList& list, timespec due) {
  auto it = std::next(list.begin());
  while (!earlier(due, (*it)->due)) ++it;
  return it;
}
#endif

// A list longer than kShortList: out of line, so that the short lists' walk
// stays inline in its callers. The due time is passed by value here and
// above, in registers: a copy in memory, written in two halves and read back
// whole to fill the record, would wait for its stores to land.
__attribute__((hot, noinline)) TimerList::iterator place_in_long_list(TimerList& list,
                                                                      timespec due) {
  const timespec& first = list.front()->due;
  const timespec& last = list.back()->due;
  if (!earlier(due, first) && earlier(due, last) && span_ns(first, due) < span_ns(due, last)) {
    return place_from_front(list, due);
  }
  return place_from_back(list, due);
}

inline TimerList::iterator place_for(TimerList& list, timespec due) {
  if (list.size() > kShortList) return place_in_long_list(list, due);
  return place_from_back(list, due);
}

}  // namespace

// The calls a loop makes for every timer and every pass are marked hot: the
// compiler places them with the loop's own pass, so that a wake-up after a
// long wait touches few code pages; the rare paths above are cold.
__attribute__((hot)) int tarvex::wait_ms_rounded_up(const timespec& due, const timespec& now) {
  int64_t ns;
  bool far_ahead;
  if (!diff_ns(due, now, ns, far_ahead)) return far_ahead ? INT_MAX : 0;
  if (ns <= 0) return 0;
  int64_t ms = (ns + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

timespec operator+(const timespec& t, int ms) {
  timespec r;
  r.tv_sec = t.tv_sec + ms / 1000;
  r.tv_nsec = t.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
  if (r.tv_nsec > 999999999L) {
    r.tv_sec += 1;
    r.tv_nsec -= 1000000000L;
  }
  return r;
}

int operator-(const timespec& a, const timespec& b) {
  // Computed in unsigned arithmetic so that the wrap to int is defined.
  uint64_t sec = static_cast<uint64_t>(a.tv_sec) - static_cast<uint64_t>(b.tv_sec);
  int64_t nsec_ms = (static_cast<int64_t>(a.tv_nsec) - static_cast<int64_t>(b.tv_nsec)) / 1000000;
  uint64_t total = sec * 1000u + static_cast<uint64_t>(nsec_ms);
  return static_cast<int>(static_cast<uint32_t>(total));
}

bool operator<(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

tarvex::TimerRunWatch::TimerRunWatch(const TimerManager& manager)
    : manager_(&manager), gone_(false), outer_(t_timers.runs) {
  t_timers.runs = this;
}

tarvex::TimerRunWatch::~TimerRunWatch() {
  t_timers.runs = outer_;
}

bool tarvex::TimerRunWatch::is_calling(const void* timer) {
  for (TimerRunWatch* w = t_timers.runs; w != nullptr; w = w->outer_) {
    if (w->calling == timer) return true;
  }
  return false;
}

void tarvex::TimerRunWatch::mark_gone(const TimerManager* manager) {
  for (TimerRunWatch* w = t_timers.runs; w != nullptr; w = w->outer_) {
    if (w->manager_ == manager) w->gone_ = true;
  }
}

// The spares of the thread that makes a manager are set to be freed before
// anything else is destroyed at its end: a static manager, made by the main
// thread, is destroyed after the main thread's thread-locals, whichever
// thread gave it its timers.
TimerManager::TimerManager() {
  if (ThreadTimers& t = t_timers; !t.started) start_spares(t);
}

TimerManager::~TimerManager() {
  tarvex::TimerRunWatch::mark_gone(this);
  clear();
}

__attribute__((hot)) TimerManager::Timer* TimerManager::create_timer(unsigned int ms,
                                                                     void (*callback)(void*),
                                                                     void* data) {
  timespec now;
  if (!read_clock(now)) return nullptr;
  const timespec due = add_delay(now, ms);
  const auto place = place_for(timer_list, due);
  Timer* timer = t_timers.spares.take(timer_list, place);
  if (__builtin_expect(timer == nullptr, 0))
    return new_timer(timer_list, place, due, callback, data);
  timer->due = due;
  timer->callback = callback;
  timer->data = data;
  return timer;
}

int TimerManager::add_timer(unsigned int ms, void (*callback)(void*), void* data) {
  if (create_timer(ms, callback, data) == nullptr) {
    TARVEX_LOG("%s: clock_gettime CLOCK_BOOTTIME error [%d(%s)]\n", "add_timer", errno,
               strerror(errno));
    return -1;
  }
  return 0;
}

std::list<TimerManager::Timer*>::iterator TimerManager::insert_timer(Timer* timer) {
  if (timer == nullptr) return timer_list.end();
  if (kHoldBack) check_not_retired("insert_timer", timer, true);
  if (ThreadTimers& t = t_timers; __builtin_expect(!t.started, 0)) start_spares(t);
  return timer_list.insert(place_for(timer_list, timer->due), timer);
}

// Walks in from both ends at once: two chains of loads that do not wait for
// each other, and half as many steps each, wherever the timer is. A record is
// in the list once, so the position is the one a walk from the front finds.
__attribute__((hot)) std::list<TimerManager::Timer*>::iterator TimerManager::find(Timer* timer) {
  auto front = timer_list.begin();
  auto back = timer_list.end();
  while (front != back) {
    if (*front == timer) return front;
    if (--back == front) break;
    if (*back == timer) return back;
    ++front;
  }
  return timer_list.end();
}

int TimerManager::set_new_due_time(Timer* timer, unsigned int ms) {
  auto it = find(timer);
  if (it == timer_list.end()) {
    check_not_retired("set_new_due_time", timer);
    return -1;
  }
  timespec now;
  if (!read_clock(now)) return -1;
  const timespec due = add_delay(now, ms);
  timer->due = due;
  // The node itself moves: out of the list, then into its new place, looked
  // for with the due time in registers rather than read back from the store
  // just made.
  TimerList moving;
  move_node(moving, moving.begin(), timer_list, it);
  move_node(timer_list, place_for(timer_list, due), moving, moving.begin());
  return 0;
}

__attribute__((hot)) void TimerManager::del_timer(Timer* timer) {
  auto it = find(timer);
  if (it == timer_list.end()) {
    check_not_retired("del_timer", timer);
    return;
  }
  release(t_timers, timer_list, it);
}

void TimerManager::del_timer(void (*callback)(void*)) {
  ThreadTimers& t = t_timers;
  for (auto it = timer_list.begin(); it != timer_list.end();) {
    auto next = std::next(it);
    if ((*it)->callback == callback) release(t, timer_list, it);
    it = next;
  }
}

__attribute__((hot)) int TimerManager::next_time(int& ms) const {
  if (timer_list.empty()) {
    ms = -1;
    return 0;
  }
  timespec now;
  if (!read_clock(now)) return -1;
  ms = wait_ms(timer_list.front()->due, now);
  return 0;
}

__attribute__((hot)) void TimerManager::run() {
  if (timer_list.empty()) return;
  timespec now;
  if (!read_clock(now)) return;
  ThreadTimers& t = t_timers;
  tarvex::TimerRunWatch watch(*this);
  // The run of this manager's loop, read at the first due timer.
  tarvex::internal::LoopRun* loop_run = nullptr;
  bool run_read = false;
  while (!timer_list.empty()) {
    Timer* timer = timer_list.front();
    if (now < timer->due) break;
    // Out of the list before the call; the record is given up only after it,
    // so that a timer the callback creates never gets the record of the one
    // being called (whose handle must find nothing).
    Calling calling(timer_list);
    if (!run_read) {
      loop_run = tarvex::internal::timers_run(this);
      run_read = true;
    }
    if (kHoldBack) watch.calling = timer;
    tarvex::internal::call_timer(loop_run, timer);
    if (kHoldBack) watch.calling = nullptr;
    calling.give_up(t);
    if (watch.manager_gone()) return;
  }
}

// Spares are handed back in address order, so that the timers made next go
// through memory in one direction rather than hopping over the pages of
// every timer the manager once held.
void TimerManager::clear() {
  if (timer_list.empty()) return;
  ThreadTimers& t = t_timers;
  TimerList gone;
  gone.splice(gone.begin(), timer_list);
  gone.sort(std::less<const Timer*>());
  // The lowest addresses are the ones kept when there is not room for all.
  const size_t kept = t.spares.size();
  const size_t room = kept < kMaxSpares ? kMaxSpares - kept : 0;
  while (gone.size() > room) free_node(gone, std::prev(gone.end()));
  // Most recent first in a release build: the lowest address goes last;
  // a debug build hands out its oldest spares first.
  if (kHeldBack == 0) gone.reverse();
  while (!gone.empty()) release(t, gone, gone.begin());
}
