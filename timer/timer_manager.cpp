// SPDX-License-Identifier: Apache-2.0
#include <tarvex/timer_manager.h>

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

// A delay is added as a signed int. Delays of 2^31 ms and more would turn
// negative and fire at once; they are held at the longest delay that can be
// represented (about 24.8 days) instead.
int clamp_delay(unsigned int ms) {
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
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
  if (__builtin_sub_overflow(static_cast<int64_t>(due.tv_nsec), static_cast<int64_t>(now.tv_nsec),
                             &nsec)) {
    far_ahead = due.tv_nsec > now.tv_nsec;
    return false;
  }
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
// says (or for a tv_nsec out of any sane range); `far_ahead` then says
// whether `due` lies ahead.
bool diff_ns(const timespec& due, const timespec& now, int64_t& ns, bool& far_ahead) {
  int64_t sec;
  int64_t nsec;
  if (!diff_parts(due, now, sec, nsec, far_ahead) || nsec > 4 * 1000000000LL ||
      nsec < -4 * 1000000000LL) {
    far_ahead = due.tv_sec > now.tv_sec || (due.tv_sec == now.tv_sec && due.tv_nsec > now.tv_nsec);
    return false;
  }
  ns = sec * 1000000000LL + nsec;
  return true;
}

bool read_clock(timespec& now) {
  return tarvex::sys::calls.clock_gettime(CLOCK_BOOTTIME, &now) == 0;
}

using Timer = TimerManager::Timer;
using TimerList = std::list<Timer*>;

// Moves the node at `it` of `from` in front of `pos` of `to` (another list,
// or the same one with `pos` not at `it`): std::list::splice of one element.
// libstdc++ relinks nodes in out-of-line functions of its shared library,
// which a timer that fires would call twice; the same pointer steps are made
// here instead, the stored sizes kept. libc++'s splice is inline already.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
struct ListInternals : TimerList {
  static auto& header(TimerList& list) { return (list.*(&ListInternals::_M_impl))._M_node; }
};

inline void move_node(TimerList& to, TimerList::iterator pos, TimerList& from,
                      TimerList::iterator it) {
  std::__detail::_List_node_base* n = it._M_node;
  std::__detail::_List_node_base* p = pos._M_node;
  n->_M_prev->_M_next = n->_M_next;
  n->_M_next->_M_prev = n->_M_prev;
  n->_M_next = p;
  n->_M_prev = p->_M_prev;
  p->_M_prev->_M_next = n;
  p->_M_prev = n;
#if _GLIBCXX_USE_CXX11_ABI
  --ListInternals::header(from)._M_size;
  ++ListInternals::header(to)._M_size;
#else
  (void)from;
  (void)to;
#endif
}
#else
inline void move_node(TimerList& to, TimerList::iterator pos, TimerList& from,
                      TimerList::iterator it) {
  to.splice(pos, from, it);
}
#endif

// The records and list nodes of timers that have gone are kept for this
// thread's next timers: a timer that fires or is deleted leaves its list node
// in the thread's spare list with its record still in it, and create_timer
// takes both back, so a daemon that keeps re-arming its timers allocates
// nothing. Both were made with plain new; a record is freed with delete when
// there is no room, and the rest when the thread ends. Per thread, as a
// manager is used by one thread at a time and has no room for more members.
//
// Spares are handed out most recent first (the warmest memory). A debug
// build instead holds the most recent ones back, so that a stale handle
// passed back still names a spare and can be told from a pending timer (see
// check_not_retired).
#ifdef NDEBUG
constexpr size_t kHeldBack = 0;
#else
constexpr size_t kHeldBack = tarvex::kStaleHandleWindow;
#endif
constexpr size_t kMaxSpares = 1024 + kHeldBack;  // about 64 KiB per thread

// Everything the timers keep per thread, reached with one thread-local access
// per operation. Constant-initialised and trivially destructible, so that the
// access needs no guard; the spare list itself is made on first use and freed
// by SparesAtExit. glibc places a library's initial-exec variables in its
// static TLS block, keeping room there for libraries loaded later with
// dlopen, so the address is one offset from the thread pointer; bionic takes
// initial-exec only in libraries loaded at start-up and refuses dlopen of one
// that uses it, so there (and elsewhere) the default model stays, which on
// arm64 is a TLS descriptor call that returns an offset.
struct ThreadTimers {
  TimerList* spares;            // null until the first spare, and once the thread ends
  tarvex::TimerRunWatch* runs;  // innermost watch of a run under way
  bool ended;                   // the thread's spares have been freed
};
#if defined(__GLIBC__)
#define TARVEX_TIMERS_TLS __attribute__((tls_model("initial-exec")))
#else
#define TARVEX_TIMERS_TLS
#endif
thread_local ThreadTimers t_timers TARVEX_TIMERS_TLS = {nullptr, nullptr, false};

// Frees the thread's spares when the thread ends. A manager destroyed after
// that (a static Multiplexer at exit) frees its records directly.
struct SparesAtExit {
  ~SparesAtExit() {
    ThreadTimers& t = t_timers;
    TimerList* s = t.spares;
    t.spares = nullptr;
    t.ended = true;
    if (s == nullptr) return;
    for (Timer* r : *s) delete r;
    delete s;
  }
};

__attribute__((cold, noinline)) TimerList* make_spares(ThreadTimers& t) {
  if (t.ended) return nullptr;
  static thread_local SparesAtExit at_exit;  // its destructor runs when the thread ends
  t.spares = new TimerList;
  return t.spares;
}

// Frees the record at `it` and its node.
__attribute__((cold, noinline)) void free_node(TimerList& list, TimerList::iterator it) {
  delete *it;
  list.erase(it);
}

// Takes the node at `it` out of `list`; its record is kept as a spare or freed.
inline void release(ThreadTimers& t, TimerList& list, TimerList::iterator it) {
  TimerList* s = t.spares;
  if (__builtin_expect(s == nullptr, 0)) s = make_spares(t);
  if (__builtin_expect(s != nullptr && s->size() < kMaxSpares, 1)) {
    move_node(*s, s->begin(), list, it);
  } else {
    free_node(list, it);
  }
}

// A spare node moved into `list` in front of `place`, its record filled in;
// a new one when the thread has none to give.
__attribute__((cold, noinline)) Timer* new_timer(TimerList& list, TimerList::iterator place,
                                                 const Timer& value) {
  Timer* timer = new Timer(value);
  list.insert(place, timer);
  return timer;
}

inline Timer* take_timer(ThreadTimers& t, TimerList& list, TimerList::iterator place,
                         const Timer& value) {
  TimerList* s = t.spares;
  if (__builtin_expect(s == nullptr || s->size() <= kHeldBack, 0)) {
    return new_timer(list, place, value);
  }
  auto it = kHeldBack == 0 ? s->begin() : std::prev(s->end());
  Timer* timer = *it;
  *timer = value;
  move_node(list, place, *s, it);
  return timer;
}

// A debug build catches a handle that is no longer pending but names one of
// this thread's spares: a timer that fired or was deleted, whose record a
// release build may already have given to another timer, which the call
// would then move or delete instead. Such a handle is kept back from reuse
// for the next kStaleHandleWindow timers that go on this thread.
__attribute__((cold, noinline)) void check_not_retired(const char* call, const Timer* timer) {
  const TimerList* s = t_timers.spares;
  if (kHeldBack == 0 || timer == nullptr || s == nullptr) return;
  for (const Timer* spare : *s) {
    if (spare != timer) continue;
    TARVEX_LOG(
        "%s: stale timer handle %p: the timer has fired or been deleted, and its record "
        "is reused\n",
        call, static_cast<const void*>(timer));
    abort();
  }
}

// Seconds from `a` to `b`, roughly (only to choose a direction; any due time
// gives a finite answer).
inline double seconds_between(const timespec& a, const timespec& b) {
  return (static_cast<double>(b.tv_sec) - static_cast<double>(a.tv_sec)) +
         (static_cast<double>(b.tv_nsec) - static_cast<double>(a.tv_nsec)) * 1e-9;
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

// From the back: the first timer from the end that is due at or before `due`
// marks the place.
inline TimerList::iterator place_from_back(TimerList& list, const timespec& due) {
  auto it = list.end();
  while (it != list.begin()) {
    auto prev = std::prev(it);
    if (!(due < (*prev)->due)) break;
    it = prev;
  }
  return it;
}

// A list longer than kShortList: out of line, so that the short lists' walk
// stays inline in its callers.
__attribute__((noinline)) TimerList::iterator place_in_long_list(TimerList& list,
                                                                 const timespec& due) {
  const timespec& first = list.front()->due;
  const timespec& last = list.back()->due;
  if (!(due < first) && due < last && seconds_between(first, due) < seconds_between(due, last)) {
    auto it = std::next(list.begin());  // the first is due at or before `due`
    while (!(due < (*it)->due)) ++it;   // stops at the last at the latest
    return it;
  }
  return place_from_back(list, due);
}

inline TimerList::iterator place_for(TimerList& list, const timespec& due) {
  if (list.size() > kShortList) return place_in_long_list(list, due);
  return place_from_back(list, due);
}

}  // namespace

int tarvex::wait_ms_rounded_up(const timespec& due, const timespec& now) {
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

void tarvex::TimerRunWatch::mark_gone(const TimerManager* manager) {
  for (TimerRunWatch* w = t_timers.runs; w != nullptr; w = w->outer_) {
    if (w->manager_ == manager) w->gone_ = true;
  }
}

TimerManager::TimerManager() = default;

TimerManager::~TimerManager() {
  tarvex::TimerRunWatch::mark_gone(this);
  clear();
}

TimerManager::Timer* TimerManager::create_timer(unsigned int ms, void (*callback)(void*),
                                                void* data) {
  timespec now;
  if (!read_clock(now)) return nullptr;
  const timespec due = now + clamp_delay(ms);
  return take_timer(t_timers, timer_list, place_for(timer_list, due), Timer{due, callback, data});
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
  return timer_list.insert(place_for(timer_list, timer->due), timer);
}

// Walks in from both ends at once: two chains of loads that do not wait for
// each other, and half as many steps each, wherever the timer is. A record is
// in the list once, so the position is the one a walk from the front finds.
std::list<TimerManager::Timer*>::iterator TimerManager::find(Timer* timer) {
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
  timer->due = now + clamp_delay(ms);
  // The node itself moves: out of the list, then into its new place.
  TimerList moving;
  move_node(moving, moving.begin(), timer_list, it);
  move_node(timer_list, place_for(timer_list, timer->due), moving, moving.begin());
  return 0;
}

void TimerManager::del_timer(Timer* timer) {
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

int TimerManager::next_time(int& ms) const {
  if (timer_list.empty()) {
    ms = -1;
    return 0;
  }
  timespec now;
  if (!read_clock(now)) return -1;
  ms = wait_ms(timer_list.front()->due, now);
  return 0;
}

void TimerManager::run() {
  if (timer_list.empty()) return;
  timespec now;
  if (!read_clock(now)) return;
  ThreadTimers& t = t_timers;
  tarvex::TimerRunWatch watch(*this);
  TimerList firing;
  // The run of this manager's loop, read at the first due timer.
  tarvex::internal::LoopRun* loop_run = nullptr;
  bool run_read = false;
  while (!timer_list.empty()) {
    Timer* timer = timer_list.front();
    if (now < timer->due) break;
    // Out of the list before the call; the record is given up only after it,
    // so that a timer the callback creates never gets the record of the one
    // being called (whose handle must find nothing).
    move_node(firing, firing.begin(), timer_list, timer_list.begin());
    if (!run_read) {
      loop_run = tarvex::internal::timers_run(this);
      run_read = true;
    }
    tarvex::internal::call_timer(loop_run, timer);
    release(t, firing, firing.begin());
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
  const size_t kept = t.spares == nullptr ? 0 : t.spares->size();
  const size_t room = kept < kMaxSpares ? kMaxSpares - kept : 0;
  while (gone.size() > room) free_node(gone, std::prev(gone.end()));
  // Most recent first in a release build: the lowest address goes last;
  // a debug build hands out its oldest spares first.
  if (kHeldBack == 0) gone.reverse();
  while (!gone.empty()) release(t, gone, gone.begin());
}
