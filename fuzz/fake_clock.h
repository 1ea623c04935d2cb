// SPDX-License-Identifier: Apache-2.0
// The clock of the fuzz targets that work with time: the harness sets and
// moves g_now and makes the clock fail as its input says; the library reads it
// through the system-call table (tarvex::sys::calls.clock_gettime = fake_clock).
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

#include "fuzz_common.h"

constexpr int64_t kNs = 1000000000LL;  // nanoseconds in a second

inline int64_t g_now = 0;           // the time, in nanoseconds
inline bool g_clock_fails = false;  // while set, every read fails with EINVAL

// The library's timers run on CLOCK_BOOTTIME, and on nothing else; the
// loop's figures and its slow-callback watch read CLOCK_MONOTONIC_COARSE,
// which here shows the same time (no suspend happens in the model).
inline int fake_clock(clockid_t clock, timespec* ts) {
  if (clock != CLOCK_BOOTTIME && clock != CLOCK_MONOTONIC_COARSE) {
    fail("clock other than CLOCK_BOOTTIME or CLOCK_MONOTONIC_COARSE");
  }
  if (g_clock_fails) {
    errno = EINVAL;
    return -1;
  }
  ts->tv_sec = g_now / kNs;
  ts->tv_nsec = g_now % kNs;
  return 0;
}
