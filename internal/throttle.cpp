// SPDX-License-Identifier: Apache-2.0
#include "internal/throttle.h"

#include <time.h>

#include <climits>

#include "internal/sys_calls.h"

namespace tarvex::internal {

bool LineThrottle::admit(unsigned int* held, bool* first) {
  timespec now{};
  bool have_now = sys::calls.clock_gettime(CLOCK_BOOTTIME, &now) == 0;
  int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  std::lock_guard<std::mutex> hold(lock_);
  // Without a clock reading every line is written, as the first of a run: a
  // throttle that cannot tell time must not hide lines for ever. The run
  // under way, if any, goes on, and its count is given by its next line.
  if (!have_now) {
    *held = 0;
    if (first != nullptr) *first = true;
    return true;
  }
  if (!in_run_ || now_ms - last_line_ms_ >= period_ms_) {
    if (first != nullptr) *first = !in_run_;
    *held = held_;
    in_run_ = true;
    last_line_ms_ = now_ms;
    held_ = 0;
    return true;
  }
  if (held_ < UINT_MAX) ++held_;
  return false;
}

void LineThrottle::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  in_run_ = false;
  held_ = 0;
}

bool ThrottleTable::admit(const void* owner, unsigned int* held, bool* first) {
  std::lock_guard<std::mutex> hold(lock_);
  std::unique_ptr<LineThrottle>& t = throttles_[owner];
  if (t == nullptr) t = std::make_unique<LineThrottle>(period_ms_);
  size_.store(throttles_.size(), std::memory_order_relaxed);
  return t->admit(held, first);
}

void ThrottleTable::forget(const void* owner) {
  if (size_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  throttles_.erase(owner);
  size_.store(throttles_.size(), std::memory_order_relaxed);
}

}  // namespace tarvex::internal
