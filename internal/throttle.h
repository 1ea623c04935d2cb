// SPDX-License-Identifier: Apache-2.0
// Lines that something outside the daemon can make happen at will (a client
// refused, a line too long, a device that stays absent) would otherwise let
// it fill the log, which on a device is a small ring shared by every program.
// Such a site keeps a LineThrottle: the first line of a run is written, then
// at most one a period (a minute), which gives the count held back since the
// line before.
//
//   static tarvex::internal::LineThrottle refused;
//   unsigned int held = 0;
//   if (refused.admit(&held)) TARVEX_LOG("...: refused%s\n", ...held...);
//
// A throttle may be shared by the loops of several threads (a static at the
// site is the usual form), hence the lock; it is taken once per admitted or
// counted line, never on a path that writes no line.
#ifndef TARVEX_INTERNAL_THROTTLE_H
#define TARVEX_INTERNAL_THROTTLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tarvex::internal {

class LineThrottle {
 public:
  static constexpr int64_t kDefaultPeriodMs = 60000;

  explicit constexpr LineThrottle(int64_t period_ms = kDefaultPeriodMs) : period_ms_(period_ms) {}
  LineThrottle(const LineThrottle&) = delete;
  LineThrottle& operator=(const LineThrottle&) = delete;

  // True when a line may be written now; `*held` is then the number of lines
  // held back since the last one written (0 for the first of a run, and for
  // every line while the clock cannot be read: each is written). False
  // when the line is to be counted and not written.
  // `*first`, when given, tells the first line of a run (or a line written
  // without a clock reading) from a later one that found nothing held back.
  bool admit(unsigned int* held, bool* first = nullptr);

  // Ends the run: the next line is written at once, as the first of a new run.
  void reset();

 private:
  std::mutex lock_;
  int64_t period_ms_;
  bool in_run_ = false;
  int64_t last_line_ms_ = 0;
  unsigned int held_ = 0;
};

// A throttle per object, for objects whose fixed layout has no room for one
// (a handler's run must not hide another handler's first line): kept beside
// them, keyed by address, made on an object's first line. The object leaves
// the table with forget() when its run is over and when it is destroyed;
// forget() for an object that never logged costs one atomic load.
//
//   static tarvex::internal::ThrottleTable& drops = *new tarvex::internal::ThrottleTable;
//   if (drops.admit(this, &held)) TARVEX_LOG(...);   // and in the destructor:
//   drops.forget(this);
class ThrottleTable {
 public:
  explicit ThrottleTable(int64_t period_ms = LineThrottle::kDefaultPeriodMs)
      : period_ms_(period_ms) {}
  ThrottleTable(const ThrottleTable&) = delete;
  ThrottleTable& operator=(const ThrottleTable&) = delete;

  // As LineThrottle::admit, for the throttle of `owner`.
  bool admit(const void* owner, unsigned int* held, bool* first = nullptr);
  // Drops the throttle of `owner`: its next line is the first of a new run.
  void forget(const void* owner);

 private:
  std::mutex lock_;
  int64_t period_ms_;
  std::atomic<size_t> size_{0};
  std::unordered_map<const void*, std::unique_ptr<LineThrottle>> throttles_;
};

}  // namespace tarvex::internal

#endif  // TARVEX_INTERNAL_THROTTLE_H
