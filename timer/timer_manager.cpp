// SPDX-License-Identifier: Apache-2.0
#include <tarvex/timer_manager.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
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

using TimerList = std::list<TimerManager::Timer*>;

// The records and list nodes of timers that have gone, kept for this thread's
// next timers: a timer that fires or is deleted leaves its list node here
// with its record still in it, and create_timer takes both back, so a daemon
// that keeps re-arming its timers allocates nothing. Both were made with
// plain new; a record is freed with delete when there is no room here, and
// the rest when the thread ends. Moving nodes between lists (splice) keeps
// timer_list the plain std::list that the interface shows. Per thread, as a
// manager is used by one thread at a time and has no room for more members.
//
// A manager destroyed after its thread's spares (a static Multiplexer at exit)
// frees its records directly: the flag, which needs no destructor, tells.
thread_local bool t_spares_gone = false;

struct Spares {
  TimerList nodes;  // each holds a record no timer uses
  Spares() = default;
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;
  ~Spares() {
    t_spares_gone = true;
    for (TimerManager::Timer* t : nodes) delete t;
  }
};
constexpr size_t kMaxSpares = 1024;  // at most about 64 KiB per thread

// This thread's spares, or null once they are gone.
Spares* spares() {
  if (t_spares_gone) return nullptr;
  static thread_local Spares s;
  return &s;
}

// Takes the node at `it` out of `list`; its record is kept as a spare or freed.
void release(Spares* s, TimerList& list, TimerList::iterator it) {
  if (s != nullptr && s->nodes.size() < kMaxSpares) {
    s->nodes.splice(s->nodes.begin(), list, it);
  } else {
    delete *it;
    list.erase(it);
  }
}

// The place for a timer due at `due`: behind every timer due at or before it
// and in front of the first one due later. New timers are mostly due last, so
// the place is looked for from the back: step over the timers due later than
// the new one; the first one that is not marks the place. In a list ordered
// by due time this is the place that a walk from the front finds, equal due
// times included (first in, first out).
TimerList::iterator place_for(TimerList& list, const timespec& due) {
  auto it = list.end();
  while (it != list.begin()) {
    auto prev = std::prev(it);
    if (!(due < (*prev)->due)) break;
    it = prev;
  }
  return it;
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

TimerManager::TimerManager() = default;

TimerManager::~TimerManager() {
  clear();
}

TimerManager::Timer* TimerManager::create_timer(unsigned int ms, void (*callback)(void*),
                                                void* data) {
  timespec now;
  if (!read_clock(now)) return nullptr;
  const timespec due = now + clamp_delay(ms);
  auto place = place_for(timer_list, due);
  Spares* s = spares();
  if (s == nullptr || s->nodes.empty()) {
    Timer* timer = new Timer{due, callback, data};
    timer_list.insert(place, timer);
    return timer;
  }
  Timer* timer = s->nodes.front();
  *timer = Timer{due, callback, data};
  timer_list.splice(place, s->nodes, s->nodes.begin());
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
  return timer_list.insert(place_for(timer_list, timer->due), timer);
}

std::list<TimerManager::Timer*>::iterator TimerManager::find(Timer* timer) {
  auto it = timer_list.begin();
  while (it != timer_list.end() && *it != timer) ++it;
  return it;
}

int TimerManager::set_new_due_time(Timer* timer, unsigned int ms) {
  auto it = find(timer);
  if (it == timer_list.end()) return -1;
  timespec now;
  if (!read_clock(now)) return -1;
  timer->due = now + clamp_delay(ms);
  // The node itself moves: out of the list, then into its new place.
  TimerList moving;
  moving.splice(moving.begin(), timer_list, it);
  timer_list.splice(place_for(timer_list, timer->due), moving, moving.begin());
  return 0;
}

void TimerManager::del_timer(Timer* timer) {
  auto it = find(timer);
  if (it == timer_list.end()) return;
  release(spares(), timer_list, it);
}

void TimerManager::del_timer(void (*callback)(void*)) {
  Spares* s = spares();
  for (auto it = timer_list.begin(); it != timer_list.end();) {
    auto next = std::next(it);
    if ((*it)->callback == callback) release(s, timer_list, it);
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
  Spares* s = spares();
  while (!timer_list.empty()) {
    Timer* timer = timer_list.front();
    if (now < timer->due) break;
    // Out of the list before the call; the record is given up only after it,
    // so that a timer the callback creates never gets the record of the one
    // being called (whose handle must find nothing).
    TimerList firing;
    firing.splice(firing.begin(), timer_list, timer_list.begin());
    tarvex::internal::call_timer(this, timer);
    release(s, firing, firing.begin());
  }
}

void TimerManager::clear() {
  Spares* s = spares();
  while (!timer_list.empty()) release(s, timer_list, timer_list.begin());
}
