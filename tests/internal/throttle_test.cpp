// SPDX-License-Identifier: Apache-2.0
#include "internal/throttle.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <vector>

#include "sys_fault.h"

namespace {

using tarvex::internal::LineThrottle;
using tarvex::test::ScopedCall;

// The throttle's clock, in ms; a negative value makes the reading fail.
int64_t g_now_ms = 0;

// Ignores the clock id, so whichever clock the throttle asks for reads `g_now_ms`.
int fake_clock(clockid_t, timespec* t) {
  if (g_now_ms < 0) {
    errno = EINVAL;
    return -1;
  }
  // Split so that tv_nsec stays below one second: 60999 ms gives 60 s and 999000000 ns.
  t->tv_sec = static_cast<time_t>(g_now_ms / 1000);
  t->tv_nsec = static_cast<long>(g_now_ms % 1000) * 1000000;
  return 0;
}

struct Step {
  int64_t at_ms;
  bool admitted;
  unsigned int held;  // when admitted
};

// Runs the steps on `t`; the admitted lines and their counts must match.
void run(LineThrottle& t, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    g_now_ms = s.at_ms;
    // No step expects 12345, so an admit() that lets a line through without setting the count
    // fails the check below.
    unsigned int held = 12345;
    EXPECT_EQ(t.admit(&held), s.admitted);
    if (s.admitted) {
      EXPECT_EQ(held, s.held);
    }
  }
}

// `g_now_ms` keeps its value from one test to the next, so each test sets it before every admit().
class LineThrottleTest : public ::testing::Test {
 protected:
  ScopedCall<int (*)(clockid_t, timespec*)> clock{&tarvex::sys::Calls::clock_gettime, &fake_clock};
};

// The period counts from the last admitted line and its end is inclusive: 61000 is exactly 60000
// after 1000, and reports the three lines refused in between.
TEST_F(LineThrottleTest, FirstLineOfARun_ThenOneAPeriodWithTheCountHeldBack) {
  LineThrottle t(60000);
  run(t, {{1000, true, 0},
          {1001, false, 0},
          {30000, false, 0},
          {60999, false, 0},
          {61000, true, 3},
          {61001, false, 0},
          {200000, true, 1},
          {200001, false, 0}});
}

// 1003 is well inside the period begun at 1000, so only the reset lets it through, and the two
// refused lines are forgotten.
TEST_F(LineThrottleTest, Reset_EndsTheRun_NextLineWrittenAtOnceWithNoCount) {
  LineThrottle t(60000);
  run(t, {{1000, true, 0}, {1001, false, 0}, {1002, false, 0}});
  t.reset();
  run(t, {{1003, true, 0}, {1004, false, 0}});
}

// A failed reading reports no count and leaves the period and the count alone: the refusals at
// 1001 and 5000 add up to the 2 at 61000.
TEST_F(LineThrottleTest, WithoutAClock_EveryLineIsWritten_AndTheRunGoesOn) {
  LineThrottle t(60000);
  run(t, {{-1, true, 0},
          {-1, true, 0},
          {1000, true, 0},
          {1001, false, 0},
          {-1, true, 0},
          {-1, true, 0},
          {5000, false, 0},
          {61000, true, 2}});
}

TEST_F(LineThrottleTest, First_TellsTheStartOfARunFromALaterLineWithNothingHeld) {
  struct Case {
    int64_t at_ms;
    bool first;
  };
  const Case cases[] = {{1000, true}, {61000, false}, {-1, true}, {200000, false}};
  LineThrottle t(60000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at_ms);
    g_now_ms = c.at_ms;
    unsigned int held = 7;
    // Starts as the opposite of the expected value, so admit() has to write it.
    bool first = !c.first;
    ASSERT_TRUE(t.admit(&held, &first));
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(first, c.first);
  }
  t.reset();
  g_now_ms = 200001;
  unsigned int held = 7;
  bool first = false;
  ASSERT_TRUE(t.admit(&held, &first));
  EXPECT_TRUE(first);
}

// The calls interleave, so a shared period would refuse b's line at 1002, and a shared count would
// spoil the 1 and the 2 at the end.
TEST_F(LineThrottleTest, TwoThrottles_KeepRunsOfTheirOwn) {
  LineThrottle a(60000);
  LineThrottle b(60000);
  run(a, {{1000, true, 0}, {1001, false, 0}});
  run(b, {{1002, true, 0}, {1003, false, 0}, {1004, false, 0}});
  run(a, {{61000, true, 1}});
  run(b, {{61002, true, 2}});
}

}  // namespace
