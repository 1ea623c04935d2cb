// SPDX-License-Identifier: Apache-2.0
#include <tarvex/fd_handler.h>
#include <tarvex/loop_wait.h>
#include <tarvex/multiplexer.h>

#include <sys/timerfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/loop_state.h"
#include "internal/sys_calls.h"
#include "log/log_internal.h"
#include "timer/timer_wait.h"

namespace {
constexpr size_t kArrayStep = 32;  // the polling arrays grow by this many slots

// A wait of up to this many ms runs on poll's timeout alone. poll's timeout
// runs on the monotonic clock, which stops while the device is suspended, so
// a timer whose wait was this short when the device went to sleep fires at
// most this long after it wakes up.
constexpr int kShortWaitMs = 50;
// A longer wait is also bounded by a timer descriptor on the boot clock (see
// BootAlarm). Should none be had, no wait is longer than this instead, which
// then bounds how late a timer fires after a resume.
constexpr int kCappedWaitMs = 10000;

// A poll that fails for a reason other than a signal (EINVAL: more slots
// than the process may open; ENOMEM) fails again at once: the loop waits
// instead of spinning, for the time to the first timer but at most this
// long, so that due timers still fire and a passing shortage ends.
constexpr int kFailedPollPauseMs = 100;
constexpr int kFailedPollLineMs = 60000;

// Logs a failed poll (at most one line a minute) and waits before the next try.
__attribute__((cold, noinline)) void back_off(int err, int timeout) {
  static thread_local bool logged = false;
  static thread_local timespec last_line = {};
  timespec now = {};
  tarvex::sys::calls.clock_gettime(CLOCK_BOOTTIME, &now);
  if (!logged || now - last_line >= kFailedPollLineMs) {
    logged = true;
    last_line = now;
    TARVEX_LOG("%s: poll failed [%d(%s)]\n", "run", err, strerror(err));
  }
  int pause = timeout < 0 || timeout > kFailedPollPauseMs ? kFailedPollPauseMs : timeout;
  tarvex::sys::calls.poll(nullptr, 0, pause);
}

// A timerfd on CLOCK_BOOTTIME, armed with the absolute due time of the first
// timer and polled beside the handlers during long waits. It keeps counting
// while the device sleeps and is ready as soon as it wakes up after the due
// time, where poll's own timeout would still have the rest of its wait to
// run. It lives for one call of run() (made on the first long wait, closed
// when run returns), so a Multiplexer holds no descriptor of its own.
//
// It is set again only when the first due time comes earlier than the time
// it is armed for, or that time has come: a timer moved later (an idle
// timer pushed back on every message) costs no system call per pass, only
// one early wake-up when the old time comes.
class BootAlarm {
 public:
  BootAlarm() = default;
  BootAlarm(const BootAlarm&) = delete;
  BootAlarm& operator=(const BootAlarm&) = delete;
  ~BootAlarm() {
    if (fd_ >= 0) tarvex::sys::close_keeping_errno(fd_);
  }

  // Armed for `due` or earlier (but later than `now`): true, or false when
  // there is no descriptor to poll.
  bool arm(const timespec& due, const timespec& now) {
    if (fd_ < 0 && !open(now)) return false;
    if (armed_ && !(due < deadline_) && now < deadline_) return true;
    itimerspec value = {};
    value.it_value = due;
    // A record inserted with tv_nsec out of range is due by the second; the
    // descriptor takes only a proper one, and goes off a moment early instead.
    if (due.tv_nsec < 0) value.it_value.tv_nsec = 0;
    if (due.tv_nsec > 999999999L) value.it_value.tv_nsec = 999999999L;
    if (tarvex::sys::calls.timerfd_settime(fd_, TFD_TIMER_ABSTIME, &value, nullptr) != 0) {
      armed_ = false;
      return false;
    }
    armed_ = true;
    deadline_ = due;
    return true;
  }

  // The time armed for has come (the descriptor stays ready until set again).
  void fired() { armed_ = false; }

  int fd() const { return fd_; }

  // The descriptor is made on the first long wait of a run: out of the
  // pass's straight path.
  __attribute__((cold, noinline)) bool open(const timespec& now) {
    // After a failure, not tried again before one capped wait has passed.
    if (failed_ && now < retry_at_) return false;
    fd_ = tarvex::sys::calls.timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd_ >= 0) return true;
    failed_ = true;
    retry_at_ = now + kCappedWaitMs;
    return false;
  }

  // Room for the poll array plus the alarm when the polling arrays have no
  // free slot behind the last one in use.
  std::vector<pollfd> spare;

 private:
  int fd_ = -1;
  bool armed_ = false;
  bool failed_ = false;
  timespec deadline_ = {};
  timespec retry_at_ = {};
};

}  // namespace

Multiplexer::Multiplexer()
    : running(true),
      array_dirty(true),
      array_capacity(0),
      polling_count(0),
      polling_fds(nullptr),
      polling_handlers(nullptr) {}

Multiplexer::~Multiplexer() {
  tarvex::internal::drop_loop_state(this);
  delete[] polling_fds;
  delete[] polling_handlers;
}

namespace {
using tarvex::internal::HandlerIndex;

// The first index in [0, n) whose handler is `h`, or n. Four to a step with
// one branch, then one by one: the search of a loop without an index.
template <typename At>
size_t first_match(size_t n, FdHandler* h, At at) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const int hit = static_cast<int>(at(i) == h) | static_cast<int>(at(i + 1) == h) |
                    static_cast<int>(at(i + 2) == h) | static_cast<int>(at(i + 3) == h);
    if (hit != 0) break;
  }
  while (i < n && at(i) != h) ++i;
  return i;
}

// The loop's handler index, or null for a loop that keeps none. Looked up
// once per call of the loop's own.
HandlerIndex* index_of(const Multiplexer* loop) {
  tarvex::internal::LoopState* s = tarvex::internal::wait_state_if_any(loop);
  return s != nullptr ? &s->index : nullptr;
}

// A null handler is in no entry and no slot (a slot whose handler was
// removed holds null, and is nobody's).
size_t entry_of(const Multiplexer& loop, HandlerIndex* index, FdHandler* h) {
  if (h == nullptr) return loop.entries.size();
  if (index != nullptr) return index->find_entry(loop, h);
  const Multiplexer::PollingEntry* e = loop.entries.data();
  return first_match(loop.entries.size(), h, [e](size_t i) { return e[i].handler; });
}

size_t slot_of(const Multiplexer& loop, HandlerIndex* index, FdHandler* h) {
  if (h == nullptr) return loop.polling_count;
  if (index != nullptr) {
    const size_t slot = index->find_slot(loop, h);
    if (slot != HandlerIndex::kUnknown) return slot;
  }
  FdHandler* const* in_slot = loop.polling_handlers;
  return first_match(loop.polling_count, h, [in_slot](size_t i) { return in_slot[i]; });
}

// Takes `h` out of its slot for the rest of the pass, if it has one.
void leave_slot(Multiplexer& loop, HandlerIndex* index, FdHandler* h) {
  const size_t slot = slot_of(loop, index, h);
  if (slot == loop.polling_count) return;
  loop.polling_handlers[slot] = nullptr;
  loop.polling_fds[slot].revents = 0;
  // The handler may stay registered, but its slot now holds null: rebuild
  // before the next poll so that it is polled again in a slot of its own.
  loop.array_dirty = true;
}
}  // namespace

size_t Multiplexer::find_handler(FdHandler* handler) {
  return entry_of(*this, index_of(this), handler);
}

size_t Multiplexer::find_current_handler(FdHandler* handler) {
  return slot_of(*this, index_of(this), handler);
}

int Multiplexer::register_fd(FdHandler* handler, int events) {
  if (handler == nullptr) {
    // The loop would call through it at the next rebuild of its arrays.
    errno = EINVAL;
    return -1;
  }
  HandlerIndex* index = index_of(this);
  if (entry_of(*this, index, handler) != entries.size()) return -1;
  entries.push_back(PollingEntry{handler, events});
  if (index != nullptr) index->appended(*this, handler);
  array_dirty = true;
  return 0;
}

void Multiplexer::unregister_fd(FdHandler* handler) {
  tarvex::internal::LoopState* state = tarvex::internal::wait_state_if_any(this);
  HandlerIndex* index = state != nullptr ? &state->index : nullptr;
  size_t i = entry_of(*this, index, handler);
  if (i == entries.size()) return;
  leave_slot(*this, index, handler);
  // Out of the epoll set while the number still names the handler's file:
  // it is usually closed next.
  if (state != nullptr && handler->fd >= 0) state->wait.forget(handler->fd);
  if (index != nullptr) index->erasing(*this, i, handler);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  array_dirty = true;
}

int Multiplexer::add_events(FdHandler* handler, int events) {
  size_t i = entry_of(*this, index_of(this), handler);
  if (i == entries.size()) return -1;
  if ((events & ~entries[i].events) == 0) return 0;
  entries[i].events |= events;
  array_dirty = true;
  return 0;
}

int Multiplexer::del_events(FdHandler* handler, int events) {
  HandlerIndex* index = index_of(this);
  size_t i = entry_of(*this, index, handler);
  if (i == entries.size()) return -1;
  if ((events & entries[i].events) == 0) return 0;
  const size_t slot = slot_of(*this, index, handler);
  if (slot != polling_count) {
    polling_fds[slot].revents = static_cast<short>(polling_fds[slot].revents & ~events);
  }
  entries[i].events &= ~events;
  array_dirty = true;
  return 0;
}

void Multiplexer::clear_cur_events(FdHandler* handler, int events) {
  size_t slot = find_current_handler(handler);
  if (slot == polling_count) return;
  polling_fds[slot].revents = static_cast<short>(polling_fds[slot].revents & ~events);
}

void Multiplexer::remove_cur_handler(FdHandler* handler) {
  leave_slot(*this, index_of(this), handler);
}

void Multiplexer::prepare_polling_array() {
  size_t n = entries.size();
  if (n > array_capacity) {
    size_t capacity = (n + kArrayStep - 1) & ~(kArrayStep - 1);
    pollfd* fds = new pollfd[capacity];
    delete[] polling_fds;
    polling_fds = fds;
    FdHandler** handlers = new FdHandler*[capacity];
    delete[] polling_handlers;
    polling_handlers = handlers;
    array_capacity = capacity;
  }
  unsigned int j = 0;
  for (const PollingEntry& entry : entries) {
    if (entry.events == 0) continue;
    polling_fds[j].fd = entry.handler->fd;
    polling_fds[j].events = static_cast<short>(entry.events);
    polling_fds[j].revents = 0;
    polling_handlers[j] = entry.handler;
    ++j;
  }
  polling_count = j;
  if (tarvex::internal::LoopState* state = tarvex::internal::wait_state_if_any(this)) {
    state->wait.arrays_rebuilt();
    state->index.arrays_rebuilt(*this);
  }
}

namespace {

// What one call of run() holds of the loop's wait part, given back when it
// returns (by whichever return). The record itself is the run's LoopRun's,
// which outlives this scope.
struct WaitScope {
  WaitScope() = default;
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
  ~WaitScope() {
    if (wait == nullptr) return;
    wait->forget_alarm();  // before the run's timer descriptor is closed
    --wait->depth;
  }
  void attach(tarvex::internal::LoopState& s) {
    wait = &s.wait;
    // The outermost run borrows the loop's ready list; a nested one has its
    // own, so that the outer pass keeps its list while the inner one runs.
    if (wait->depth++ == 0) ready = &wait->ready_list;
    wait->enter_run();
  }
  tarvex::internal::EpollWait* wait = nullptr;
  std::vector<unsigned int> own;
  std::vector<unsigned int>* ready = &own;
};

}  // namespace

// The loop's pass: placed with the library's other hot code.
__attribute__((hot)) int Multiplexer::run() {
  using tarvex::internal::EpollWait;
  if (!running) return 0;
  BootAlarm alarm;
  tarvex::TimerRunWatch watch(timers);  // a callback may delete this loop
  // The loop's record (figures, watch, wait): looked up once per call.
  tarvex::internal::LoopRun inspect(this, &timers);
  tarvex::internal::LoopState& state = inspect.state;
  // A loop uses its wait part once it was told how to wait or has been big
  // enough to consider epoll.
  WaitScope scope;
  if (state.has_wait.load(std::memory_order_relaxed) ||
      tarvex::internal::default_loop_wait() == LoopWait::kEpoll) {
    tarvex::internal::use_wait(&state);
    scope.attach(state);
  }
  EpollWait* ew = scope.wait;
  while (running) {
    if (array_dirty) {
      prepare_polling_array();
      array_dirty = false;
    }
    if (ew == nullptr && state.has_wait.load(std::memory_order_relaxed)) {
      // Told how to wait (set_loop_wait) from inside this run.
      scope.attach(state);
      ew = scope.wait;
    }
    if (ew == nullptr && polling_count >= EpollWait::kEnterSlots &&
        tarvex::internal::default_loop_wait() != LoopWait::kPoll) {
      tarvex::internal::use_wait(&state);
      scope.attach(state);
      ew = scope.wait;
    }
    const bool use_epoll = ew != nullptr && ew->choose(*this);
    // The wait until the first due time, rounded up to whole milliseconds:
    // the loop wakes once per expiry and never before the timer is due.
    // Without a timer, or when the clock cannot be read, there is no limit.
    int timeout = -1;
    bool with_alarm = false;
    if (!timers.timer_list.empty()) {
      timespec now;
      if (tarvex::sys::calls.clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
        const timespec& due = timers.timer_list.front()->due;
        timeout = tarvex::wait_ms_rounded_up(due, now);
        if (timeout > kShortWaitMs) {
          with_alarm = alarm.arm(due, now);
          if (!with_alarm && timeout > kCappedWaitMs) timeout = kCappedWaitMs;
        }
      }
    }
    int ready;
    state.before_wait();
    if (ew != nullptr) ++ew->waits;
    if (use_epoll) {
      // The epoll set, with what it cannot watch polled beside it; the slots
      // get what poll would have given them.
      bool alarm_fired = false;
      ready = ew->wait(*this, timeout, with_alarm ? alarm.fd() : -1, &alarm_fired, scope.ready);
      if (alarm_fired) alarm.fired();
      if (ready < 0 && errno != EINTR) {
        ew->wait_failed(errno);
        state.after_wait();
        timers.run();
        if (watch.manager_gone()) return 0;
        continue;
      }
    } else if (!with_alarm) {
      ready = tarvex::sys::calls.poll(polling_fds, polling_count, timeout);
    } else {
      // The alarm goes into the first free slot behind the poll array, or,
      // when the arrays are full, into a copy of it; the slots that handlers
      // see are those below polling_count either way.
      const unsigned int count = polling_count;
      pollfd* fds = polling_fds;
      if (count >= array_capacity) {
        alarm.spare.assign(polling_fds, polling_fds + count);
        alarm.spare.push_back(pollfd{});
        fds = alarm.spare.data();
      }
      fds[count] = pollfd{alarm.fd(), POLLIN, 0};
      ready = tarvex::sys::calls.poll(fds, count + 1, timeout);
      if (ready > 0 && fds[count].revents != 0) {
        alarm.fired();
        --ready;
      }
      if (fds != polling_fds) {
        for (unsigned int i = 0; i < count; ++i) polling_fds[i].revents = fds[i].revents;
      }
    }
    const int poll_errno = ready < 0 ? errno : 0;  // timers may change errno
    if (ew != nullptr && !use_epoll) ew->note_poll(polling_count, ready);
    state.after_wait();
    timers.run();
    if (watch.manager_gone()) return 0;
    if (ready < 1) {
      if (!use_epoll && ready < 0 && poll_errno != EINTR) back_off(poll_errno, timeout);
      continue;
    }
    unsigned int scan_from = 0;
    if (use_epoll) {
      // The ready slots in slot order; the same tests as the scan below.
      const std::vector<unsigned int>& list = *scope.ready;
      const uint64_t waits = ew->waits;
      bool nested = false;
      for (size_t r = 0; r < list.size(); ++r) {
        const unsigned int i = list[r];
        if (i >= polling_count) continue;
        short revents = polling_fds[i].revents;
        if (revents == 0) continue;
        polling_fds[i].revents = 0;
        FdHandler* handler = polling_handlers[i];
        if (handler == nullptr) continue;
        state.call_handler(handler, revents);
        if (watch.manager_gone()) return 0;
        if (!running) {
          ew->leave_undispatched(list, r + 1);
          return 0;
        }
        if (ew->waits != waits) {
          // A run nested in the hook waited into the arrays: go on as the
          // scan of a poll pass does, from the next slot.
          scan_from = i + 1;
          nested = true;
          break;
        }
      }
      if (!nested) continue;
    }
    // A handler unregistered, dropped from the pass or closed during the pass
    // has its slot's revents cleared and its handler set to null: the scan
    // passes over the slot, and the null test keeps the handler from being
    // called whatever the slot reports. The arrays are rebuilt before the next
    // poll, so neither its slot nor a closed number is polled again.
    for (unsigned int i = scan_from; i < polling_count; ++i) {
      // Quiet slots are skipped in a tight scan: only a handler's process()
      // can change the arrays or the count, so they are read again after
      // each call rather than at every slot.
      const pollfd* fds = polling_fds;
      const unsigned int count = polling_count;
      while (i < count && fds[i].revents == 0) ++i;
      if (i == count) break;
      short revents = fds[i].revents;
      // Taken before the call: a loop run again from inside a hook polls into
      // these same arrays, and an event is handed out once, by whichever
      // pass reaches it first.
      polling_fds[i].revents = 0;
      FdHandler* handler = polling_handlers[i];
      if (handler == nullptr) continue;
      state.call_handler(handler, revents);
      if (watch.manager_gone() || !running) return 0;
    }
  }
  return 0;
}
