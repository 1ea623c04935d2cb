// SPDX-License-Identifier: Apache-2.0
#include "event/epoll_wait.h"

#include <tarvex/multiplexer.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/loop_state.h"
#include "internal/sys_calls.h"
#include "internal/throttle.h"
#include "log/log_internal.h"

namespace tarvex::internal {
namespace {

LineThrottle g_create_lines;
LineThrottle g_ctl_lines;
LineThrottle g_wait_lines;

// TARVEX_LOOP_WAIT, read once.
LoopWait process_default() {
  static const LoopWait wait = [] {
    const char* v = getenv("TARVEX_LOOP_WAIT");
    if (v != nullptr && strcmp(v, "poll") == 0) return LoopWait::kPoll;
    if (v != nullptr && strcmp(v, "epoll") == 0) return LoopWait::kEpoll;
    return LoopWait::kAuto;
  }();
  return wait;
}

// One line of a throttled run: the first as it is, a later one with the
// count of lines held back since the one before.
void log_failure(LineThrottle& throttle, const char* what, int err) {
  unsigned int held = 0;
  if (!throttle.admit(&held)) return;
  if (held == 0) {
    TARVEX_LOG("%s: %s [%d(%s)]\n", "run", what, err, strerror(err));
  } else {
    TARVEX_LOG("%s: %s, %u times since the last line [%d(%s)]\n", "run", what, held + 1, err,
               strerror(err));
  }
}

uint64_t entry_data(uint32_t tag, int fd) {
  return (static_cast<uint64_t>(tag) << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

LoopWait default_loop_wait() {
  return process_default();
}

EpollWait::EpollWait() : fork_gen_(fork_generation()) {}

EpollWait::~EpollWait() {
  drop_set();
}

int64_t EpollWait::now_ms() const {
  timespec now{};
  if (sys::calls.clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void EpollWait::enter_run() {
  // A child made without fork() (a raw clone) runs no atfork handler; its
  // pid tells. Once per run(), not per pass.
  if (epfd_ >= 0 && getpid() != pid_) drop_set();
}

void EpollWait::drop_set() {
  // In a child this closes only the child's copy: the parent's set is not
  // changed by it.
  if (epfd_ >= 0) sys::close_keeping_errno(epfd_);
  epfd_ = -1;
  for (int fd : in_set_) {
    numbers_[fd].set_pos = -1;
    numbers_[fd].kernel = 0;
  }
  in_set_.clear();
  // A new set starts with every number in it.
  for (int fd : hot_) {
    numbers_[fd].hot = false;
    numbers_[fd].heat = 0;
  }
  hot_.clear();
  alarm_fd_ = -1;
  synced_ = false;
  fork_gen_ = fork_generation();
}

bool EpollWait::own_set() {
  if (fork_gen_ != fork_generation()) drop_set();
  if (epfd_ >= 0) return true;
  const int64_t now = now_ms();
  if (retry_at_ms_ != 0 && now >= 0 && now < retry_at_ms_) return false;
  epfd_ = sys::calls.epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    const int err = errno;
    retry_at_ms_ = now >= 0 ? now + kRetryMs : 1;
    log_failure(g_create_lines, "epoll_create1 failed, waiting with poll", err);
    return false;
  }
  retry_at_ms_ = 0;
  pid_ = getpid();
  fork_gen_ = fork_generation();
  sweep_at_ms_ = 0;
  return true;
}

void EpollWait::log_ctl_failure(int fd, int err) {
  char what[64];
  snprintf(what, sizeof what, "epoll_ctl refused %d, polling it", fd);
  log_failure(g_ctl_lines, what, err);
}

void EpollWait::take_out(int fd) {
  Number& n = numbers_[fd];
  const int32_t pos = n.set_pos;
  const int moved = in_set_.back();
  in_set_[static_cast<size_t>(pos)] = moved;
  numbers_[moved].set_pos = pos;
  in_set_.pop_back();
  n.set_pos = -1;
  n.kernel = 0;
}

void EpollWait::beside_push(int fd, short events) {
  // Before the set's own descriptor, which ends the list when it is not empty.
  if (beside_.empty()) {
    beside_.push_back(pollfd{epfd_, POLLIN, 0});
    beside_slot_.push_back(-1);
  }
  beside_.insert(beside_.end() - 1, pollfd{fd, events, 0});
  beside_slot_.insert(beside_slot_.end() - 1, -1);
}

void EpollWait::warm(int fd, Number& n) {
  if (pass_ - n.ready_pass <= kHotGap) {
    if (n.heat < kHotAfter) ++n.heat;
  } else {
    n.heat = 1;
  }
  n.ready_pass = pass_;
  if (n.heat >= kHotAfter && hot_.size() < kMaxHot) make_hot(fd, n);
}

void EpollWait::make_hot(int fd, Number& n) {
  // Fails only for a number no longer the file it was added for; the old
  // file's entry, if it lingers, makes the set be built afresh when it
  // reports (an entry the loop does not know).
  sys::calls.epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  take_out(fd);
  n.hot = true;
  hot_.push_back(fd);
  beside_push(fd, static_cast<short>(n.want));
}

void EpollWait::leave_hot(size_t k) {
  Number& n = numbers_[hot_[k]];
  n.hot = false;
  n.heat = 0;
  hot_[k] = hot_.back();
  hot_.pop_back();
}

void EpollWait::cool_idle() {
  for (size_t k = 0; k < hot_.size();) {
    const int fd = hot_[k];
    Number& n = numbers_[fd];
    if (pass_ - n.ready_pass <= kColdAfter) {
      ++k;
      continue;
    }
    leave_hot(k);
    if (!add(fd, n)) {
      n.refused = true;  // polled beside as before, as what it is now
      beside_numbers_.push_back(fd);
      continue;
    }
    size_t i = 0;
    while (i < beside_.size() && (beside_[i].fd != fd || beside_slot_[i] >= 0)) ++i;
    if (i == beside_.size()) continue;
    beside_.erase(beside_.begin() + static_cast<std::ptrdiff_t>(i));
    beside_slot_.erase(beside_slot_.begin() + static_cast<std::ptrdiff_t>(i));
    if (beside_.size() == 1) {  // the set's own descriptor alone
      beside_.clear();
      beside_slot_.clear();
    }
  }
  if (events_.size() < in_set_.size() + 2) events_.resize(in_set_.size() + 2);
}

bool EpollWait::add(int fd, Number& n) {
  epoll_event e{};
  e.events = n.want;
  n.tag = next_tag_++;
  if (next_tag_ == 0) next_tag_ = 1;
  e.data.u64 = entry_data(n.tag, fd);
  int r = sys::calls.epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e);
  // Still in the set as this very file (an entry the records had let go of).
  if (r != 0 && errno == EEXIST) r = sys::calls.epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e);
  if (r == 0) {
    n.kernel = n.want;
    n.set_pos = static_cast<int32_t>(in_set_.size());
    in_set_.push_back(fd);
    return true;
  }
  // Regular files and devices without poll (EPERM) and closed numbers
  // (EBADF) are what poll is for; anything else is worth a line.
  const int err = errno;
  if (err != EPERM && err != EBADF) log_ctl_failure(fd, err);
  return false;
}

bool EpollWait::sync(Multiplexer& loop) {
  if (!own_set()) return false;
  if (++epoch_ == 0) {
    for (Number& n : numbers_) n.epoch = 0;
    epoch_ = 1;
  }
  const unsigned int count = loop.polling_count;
  next_slot_.assign(count, -1);
  wanted_.clear();
  beside_.clear();
  beside_slot_.clear();
  for (unsigned int j = 0; j < count; ++j) {
    pollfd& p = loop.polling_fds[j];
    p.revents = 0;
    const int fd = p.fd;
    if (fd < 0) continue;  // poll ignores it
    if (fd >= kMaxIndexedNumber) {
      beside_.push_back(pollfd{fd, p.events, 0});
      beside_slot_.push_back(static_cast<int32_t>(j));
      continue;
    }
    if (static_cast<size_t>(fd) >= numbers_.size()) {
      size_t size = std::max<size_t>(64, numbers_.size() * 2);
      while (size <= static_cast<size_t>(fd)) size *= 2;
      numbers_.resize(std::min<size_t>(size, kMaxIndexedNumber));
    }
    Number& n = numbers_[fd];
    if (n.epoch != epoch_) {
      n.epoch = epoch_;
      n.want = 0;
      n.first = static_cast<int32_t>(j);
      wanted_.push_back(fd);
    } else {
      next_slot_[static_cast<size_t>(n.last)] = static_cast<int32_t>(j);
    }
    n.last = static_cast<int32_t>(j);
    n.want = static_cast<uint16_t>(n.want | static_cast<uint16_t>(p.events));
  }
  // Numbers no longer in any slot leave the set.
  for (size_t k = 0; k < in_set_.size();) {
    const int fd = in_set_[k];
    if (numbers_[fd].epoch == epoch_) {
      ++k;
      continue;
    }
    sys::calls.epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);  // may be closed already
    take_out(fd);
  }
  for (int fd : beside_numbers_) {
    if (numbers_[fd].epoch != epoch_) numbers_[fd].refused = false;
  }
  beside_numbers_.clear();
  for (size_t k = 0; k < hot_.size();) {
    Number& n = numbers_[hot_[k]];
    if (n.epoch == epoch_) {
      ++k;
      continue;
    }
    leave_hot(k);
  }
  for (int fd : wanted_) {
    Number& n = numbers_[fd];
    if (n.hot) {
      beside_.push_back(pollfd{fd, static_cast<short>(n.want), 0});
      beside_slot_.push_back(-1);
      continue;
    }
    if (n.set_pos >= 0) {
      if (n.kernel == n.want) continue;
      epoll_event e{};
      e.events = n.want;
      e.data.u64 = entry_data(n.tag, fd);
      if (sys::calls.epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e) == 0) {
        n.kernel = n.want;
        continue;
      }
      take_out(fd);  // no longer the file it was added for: add what it is now
    }
    if (!n.refused && add(fd, n)) continue;
    n.refused = true;
    beside_numbers_.push_back(fd);
    beside_.push_back(pollfd{fd, static_cast<short>(n.want), 0});
    beside_slot_.push_back(-1);
  }
  if (!beside_.empty()) {
    beside_.push_back(pollfd{epfd_, POLLIN, 0});
    beside_slot_.push_back(-1);
  }
  if (events_.size() < in_set_.size() + 2) events_.resize(in_set_.size() + 2);
  leftover_.clear();
  synced_ = true;
  return true;
}

void EpollWait::sweep() {
  for (size_t k = 0; k < in_set_.size();) {
    const int fd = in_set_[k];
    Number& n = numbers_[fd];
    epoll_event e{};
    e.events = n.kernel;
    e.data.u64 = entry_data(n.tag, fd);
    if (sys::calls.epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e) == 0) {
      ++k;
      continue;
    }
    // Closed (EBADF) or now another file (ENOENT): the next update adds it
    // as what it is now, or polls it. The old file, if it is still open
    // elsewhere, may linger in the set; its events carry an old tag.
    take_out(fd);
    synced_ = false;
  }
}

void EpollWait::average(unsigned int count, unsigned int ready) {
  if (ready > count) ready = count;
  avg_ready16_ = avg_ready16_ - (avg_ready16_ >> 3) + ready * 2;
  if (passes_in_mode_ < 1024) ++passes_in_mode_;
}

bool EpollWait::choose(Multiplexer& loop) {
  const LoopWait mode = mode_set_ ? mode_ : process_default();
  bool want = false;
  if (mode == LoopWait::kEpoll) {
    want = true;
  } else if (mode == LoopWait::kAuto) {
    const uint64_t count16 = static_cast<uint64_t>(loop.polling_count) * 16;
    if (!use_epoll_) {
      // Enter when few are ready; at least a few passes after the last
      // change, so a burst does not make the loop flap.
      want = loop.polling_count >= kEnterSlots && avg_ready16_ * 8ull < count16 &&
             passes_in_mode_ >= 8;
    } else {
      want = loop.polling_count >= kLeaveSlots && avg_ready16_ * 3ull < count16;
    }
  }
  if (!want) {
    if (use_epoll_) {
      use_epoll_ = false;
      passes_in_mode_ = 0;
    }
    return false;
  }
  if (fork_gen_ != fork_generation() || stale_) {
    drop_set();
    stale_ = false;
  }
  if (epfd_ >= 0) {
    const int64_t now = now_ms();
    if (now >= 0 && now >= sweep_at_ms_) {
      if (sweep_at_ms_ != 0) sweep();
      sweep_at_ms_ = now + kSweepMs;
    }
  }
  if (!synced_ && !sync(loop)) {
    use_epoll_ = false;
    return false;
  }
  if (!use_epoll_) {
    use_epoll_ = true;
    passes_in_mode_ = 0;
  }
  return true;
}

void EpollWait::hand_out(Multiplexer& loop, int32_t first, unsigned int bits,
                         std::vector<unsigned int>* ready) {
  for (int32_t j = first; j >= 0; j = next_slot_[static_cast<size_t>(j)]) {
    pollfd& p = loop.polling_fds[j];
    const unsigned int mine =
        bits & (static_cast<uint16_t>(p.events) | POLLERR | POLLHUP | POLLNVAL);
    if (mine == 0) continue;
    p.revents = static_cast<short>(mine);
    ready->push_back(static_cast<unsigned int>(j));
  }
}

int EpollWait::wait(Multiplexer& loop, int timeout, int alarm, bool* alarm_fired,
                    std::vector<unsigned int>* ready) {
  *alarm_fired = false;
  ready->clear();
  ++pass_;
  // As a poll would, this wait replaces whatever the slots still hold from
  // the last one (a pass left by a nested run, a stopped pass, a poll pass).
  if (after_poll_) {
    for (unsigned int s = 0; s < loop.polling_count; ++s) loop.polling_fds[s].revents = 0;
    after_poll_ = false;
  }
  for (unsigned int s : leftover_) {
    if (s < loop.polling_count) loop.polling_fds[s].revents = 0;
  }
  leftover_.clear();
  if (alarm >= 0 && alarm != alarm_fd_) {
    epoll_event e{};
    e.events = EPOLLIN;
    alarm_tag_ = next_tag_++;
    if (next_tag_ == 0) next_tag_ = 1;
    e.data.u64 = entry_data(alarm_tag_, alarm);
    int r = sys::calls.epoll_ctl(epfd_, EPOLL_CTL_ADD, alarm, &e);
    if (r != 0 && errno == EEXIST) r = sys::calls.epoll_ctl(epfd_, EPOLL_CTL_MOD, alarm, &e);
    alarm_fd_ = r == 0 ? alarm : -1;
  }
  // A timer descriptor the set would not take is polled beside it.
  const bool alarm_beside = alarm >= 0 && alarm != alarm_fd_;
  int n = 0;
  if (beside_.empty() && !alarm_beside) {
    n = sys::calls.epoll_pwait(epfd_, events_.data(), static_cast<int>(events_.size()), timeout,
                               nullptr);
    if (n < 0) return -1;
  } else {
    if (beside_.empty()) {
      beside_.push_back(pollfd{epfd_, POLLIN, 0});
      beside_slot_.push_back(-1);
    }
    if (alarm_beside) beside_.push_back(pollfd{alarm, POLLIN, 0});
    const size_t numbers = beside_slot_.size() - 1;  // then the set, then the alarm
    const int r = sys::calls.poll(beside_.data(), beside_.size(), timeout);
    const int poll_errno = errno;
    if (alarm_beside) {
      if (r > 0 && beside_.back().revents != 0) *alarm_fired = true;
      beside_.pop_back();
    }
    if (r < 0) {
      errno = poll_errno;
      return -1;
    }
    for (size_t k = 0; k < numbers && r > 0; ++k) {
      const pollfd& p = beside_[k];
      if (p.revents == 0) continue;
      const int32_t slot = beside_slot_[k];
      if (slot >= 0) {
        loop.polling_fds[slot].revents = p.revents;
        ready->push_back(static_cast<unsigned int>(slot));
      } else {
        Number& num = numbers_[p.fd];
        num.ready_pass = pass_;
        hand_out(loop, num.first, static_cast<uint16_t>(p.revents), ready);
      }
    }
    if (r > 0 && beside_[numbers].revents != 0) {
      n = sys::calls.epoll_pwait(epfd_, events_.data(), static_cast<int>(events_.size()), 0,
                                 nullptr);
      if (n < 0) {
        leftover_.assign(ready->begin(), ready->end());
        return -1;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = events_[static_cast<size_t>(i)];
    const int fd = static_cast<int>(static_cast<uint32_t>(e.data.u64));
    const uint32_t tag = static_cast<uint32_t>(e.data.u64 >> 32);
    if (fd == alarm_fd_ && tag == alarm_tag_) {
      *alarm_fired = true;
      continue;
    }
    if (fd < 0 || static_cast<size_t>(fd) >= numbers_.size() || numbers_[fd].set_pos < 0 ||
        numbers_[fd].tag != tag) {
      stale_ = true;  // an entry the loop no longer knows: build the set afresh
      continue;
    }
    hand_out(loop, numbers_[fd].first, e.events, ready);
    warm(fd, numbers_[fd]);
  }
  if (!hot_.empty() && (pass_ & 15) == 0) cool_idle();
  if (ready->size() > 1) std::sort(ready->begin(), ready->end());
  leftover_.assign(ready->begin(), ready->end());
  average(loop.polling_count, static_cast<unsigned int>(ready->size()));
  return static_cast<int>(ready->size());
}

void EpollWait::wait_failed(int err) {
  log_failure(g_wait_lines, "epoll_pwait failed, waiting with poll", err);
  const int64_t now = now_ms();
  drop_set();
  retry_at_ms_ = now >= 0 ? now + kRetryMs : 1;
  use_epoll_ = false;
  passes_in_mode_ = 0;
}

void EpollWait::leave_undispatched(const std::vector<unsigned int>& ready, size_t from) {
  leftover_.insert(leftover_.end(), ready.begin() + static_cast<std::ptrdiff_t>(from), ready.end());
}

void EpollWait::forget(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= numbers_.size() || epfd_ < 0 ||
      fork_gen_ != fork_generation()) {
    return;
  }
  numbers_[fd].refused = false;
  if (numbers_[fd].set_pos < 0) return;
  sys::calls.epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  take_out(fd);
  synced_ = false;
}

void EpollWait::forget_alarm() {
  if (alarm_fd_ >= 0 && epfd_ >= 0 && fork_gen_ == fork_generation()) {
    sys::calls.epoll_ctl(epfd_, EPOLL_CTL_DEL, alarm_fd_, nullptr);
  }
  alarm_fd_ = -1;
}

}  // namespace tarvex::internal

int set_loop_wait(Multiplexer* loop, LoopWait wait) {
  if (loop == nullptr ||
      (wait != LoopWait::kAuto && wait != LoopWait::kPoll && wait != LoopWait::kEpoll)) {
    errno = EINVAL;
    return -1;
  }
  tarvex::internal::wait_state(loop)->wait.set_mode(wait);
  return 0;
}

LoopWait loop_wait_in_use(const Multiplexer* loop) {
  if (loop == nullptr || !tarvex::internal::wait_states_exist()) return LoopWait::kPoll;
  tarvex::internal::LoopState* s = tarvex::internal::find_wait_state(loop);
  return s != nullptr ? s->wait.in_use() : LoopWait::kPoll;
}
