// SPDX-License-Identifier: Apache-2.0
#include <tarvex/timer_manager.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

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

// The wait from `now` until `due` in ms, truncated as operator- does but held
// to [0, INT_MAX] instead of wrapping: a due time far ahead (a timer meant to
// never fire, inserted with tv_sec at its maximum) must not turn into a wait of
// 0 and a busy loop, nor one long past into a wait of days. Each step is
// checked, since such due times overflow even 64-bit arithmetic.
int wait_ms(const timespec& due, const timespec& now) {
  constexpr int64_t kFarSeconds = INT_MAX / 1000 + 2;  // beyond: the int range is left
  int64_t sec;
  if (__builtin_sub_overflow(static_cast<int64_t>(due.tv_sec), static_cast<int64_t>(now.tv_sec),
                             &sec)) {
    return due.tv_sec > now.tv_sec ? INT_MAX : 0;
  }
  if (sec > kFarSeconds) return INT_MAX;
  if (sec < -kFarSeconds) return 0;
  int64_t nsec;
  if (__builtin_sub_overflow(static_cast<int64_t>(due.tv_nsec), static_cast<int64_t>(now.tv_nsec),
                             &nsec)) {
    return due.tv_nsec > now.tv_nsec ? INT_MAX : 0;
  }
  int64_t d = sec * 1000 + nsec / 1000000;
  return d <= 0 ? 0 : (d > INT_MAX ? INT_MAX : static_cast<int>(d));
}

// The exact difference `due` - `now` in nanoseconds, or false when it leaves
// the range in which a wait of INT_MAX ms is told apart (then `far` says
// whether `due` lies ahead).
bool diff_ns(const timespec& due, const timespec& now, int64_t& ns, bool& far_ahead) {
  constexpr int64_t kFarSeconds = INT_MAX / 1000 + 2;
  int64_t sec;
  int64_t nsec;
  if (__builtin_sub_overflow(static_cast<int64_t>(due.tv_sec), static_cast<int64_t>(now.tv_sec),
                             &sec) ||
      sec > kFarSeconds || sec < -kFarSeconds ||
      __builtin_sub_overflow(static_cast<int64_t>(due.tv_nsec), static_cast<int64_t>(now.tv_nsec),
                             &nsec) ||
      nsec > 4 * 1000000000LL || nsec < -4 * 1000000000LL) {
    far_ahead = due.tv_sec > now.tv_sec || (due.tv_sec == now.tv_sec && due.tv_nsec > now.tv_nsec);
    return false;
  }
  ns = sec * 1000000000LL + nsec;
  return true;
}

bool read_clock(timespec& now) {
  return tarvex::sys::calls.clock_gettime(CLOCK_BOOTTIME, &now) == 0;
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
  Timer* timer = new Timer{now + clamp_delay(ms), callback, data};
  insert_timer(timer);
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

// The timer goes behind every timer due at or before it and in front of the
// first one due later. New timers are mostly due last, so the place is looked
// for from the back: step over the timers due later than the new one; the
// first one that is not marks the place. In a list ordered by due time this
// is the place that a walk from the front finds, equal due times included
// (first in, first out).
std::list<TimerManager::Timer*>::iterator TimerManager::insert_timer(Timer* timer) {
  auto it = timer_list.end();
  while (it != timer_list.begin()) {
    auto prev = std::prev(it);
    if (!(timer->due < (*prev)->due)) break;
    it = prev;
  }
  return timer_list.insert(it, timer);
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
  timer_list.erase(it);
  insert_timer(timer);
  return 0;
}

void TimerManager::del_timer(Timer* timer) {
  auto it = find(timer);
  if (it == timer_list.end()) return;
  timer_list.erase(it);
  delete timer;
}

void TimerManager::del_timer(void (*callback)(void*)) {
  for (auto it = timer_list.begin(); it != timer_list.end();) {
    if ((*it)->callback == callback) {
      delete *it;
      it = timer_list.erase(it);
    } else {
      ++it;
    }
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
  while (!timer_list.empty()) {
    Timer* timer = timer_list.front();
    if (now < timer->due) break;
    timer_list.pop_front();
    timer->callback(timer->data);
    delete timer;
  }
}

void TimerManager::clear() {
  for (Timer* timer : timer_list) delete timer;
  timer_list.clear();
}
