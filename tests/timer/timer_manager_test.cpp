// SPDX-License-Identifier: Apache-2.0
#include <tarvex/timer_manager.h>

#include <errno.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "sys_fault.h"
#include "timer/timer_wait.h"

namespace {

using tarvex::test::LogCapture;
using tarvex::test::ScopedCall;
using tarvex::test::with_errno;
using Timer = TimerManager::Timer;

// The pair goes in exactly as given, with no carry into seconds, so the tables can hold a negative
// tv_nsec, one of a full second or more, or INT64_MAX seconds.
timespec ts(int64_t sec, int64_t nsec) {
  timespec t;
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(nsec);
  return t;
}

// Prints the raw pair for failure traces. A due time such as (5, -1000000) stays visible as that,
// instead of being folded into a decimal number of seconds.
std::string str(const timespec& t) {
  return "(" + std::to_string(t.tv_sec) + ", " + std::to_string(t.tv_nsec) + ")";
}

// ------------------------------------------------ a clock the test controls

// While a ControlledClock lives, clock_gettime reads `now`, counts its calls,
// and fails with `fail_errno` when that is nonzero.
struct ControlledClock {
  // The state is static because the replaced call is a plain function pointer with no room for an
  // object. Tests can therefore move the time through ControlledClock::now, and two clocks alive
  // at once would share one time and one count.
  static inline timespec now = {};
  static inline int reads = 0;
  static inline int fail_errno = 0;
  // Differs from CLOCK_BOOTTIME, so a check for that clock fails if no reading took place.
  static inline clockid_t last_clock = -1;

  static int fake(clockid_t clock, timespec* out) {
    // Counted before the failure check, so a reading that fails is counted too.
    ++reads;
    last_clock = clock;
    // Leaves `out` unwritten on failure, so a caller that went on regardless would work with
    // whatever its timespec held before.
    if (fail_errno != 0) {
      errno = fail_errno;
      return -1;
    }
    *out = now;
    return 0;
  }

  // The statics outlive a clock object, so the constructor resets them all. Tests that build a new
  // clock for each table row count on `reads` starting at zero again.
  explicit ControlledClock(timespec start) : seam(&tarvex::sys::Calls::clock_gettime, &fake) {
    now = start;
    reads = 0;
    fail_errno = 0;
    last_clock = -1;
  }

  ScopedCall<int (*)(clockid_t, timespec*)> seam;
};

// What fired, in order.
std::vector<std::string> g_fired;

// The data must be a C string and not null, since a std::string is built from it. Tests that pass
// nullptr with this callback rely on it not being called.
void record(void* data) {
  g_fired.push_back(static_cast<const char*>(data));
}
// A second function, so that deletion by callback has something to leave behind. The prefix shows
// in g_fired which of the two ran.
void record_other(void* data) {
  g_fired.push_back(std::string("other:") + static_cast<const char*>(data));
}

// Reads the pending order from front to back without firing anything. Each pending timer must
// carry a C string as its data.
std::vector<std::string> order_of(const TimerManager& m) {
  std::vector<std::string> out;
  for (const Timer* t : m.timer_list) out.push_back(static_cast<const char*>(t->data));
  return out;
}

// g_fired is a global and would carry entries from one test into the next, so it is cleared before
// each. Tests that loop over cases and look at g_fired clear it again themselves.
class TimerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_fired.clear(); }
  TimerManager manager;
};

// --------------------------------------------------------- free operators

TEST(TimespecOperatorTest, Plus_AddsMillisecondsWithOneUpwardCarryOnly) {
  struct Case {
    timespec t;
    int ms;
    timespec expected;
  };
  // The delay splits into whole seconds and a remainder in ms. For (0, 999999999) + 1999 that is 1
  // s and 999 ms: the nanoseconds add up to 1998999999, one carry takes off 1000000000, and the
  // result is (2, 998999999).
  const Case cases[] = {
      {ts(5, 999000000), 1, ts(6, 0)},
      {ts(5, 0), 2500, ts(7, 500000000)},
      {ts(0, 999999999), 999, ts(1, 998999999)},
      {ts(0, 999999999), 1999, ts(2, 998999999)},
      {ts(0, 0), INT_MAX, ts(2147483, 647000000)},
      // A negative delay: the remainder keeps its sign and nothing borrows.
      {ts(5, 0), -1, ts(5, -1000000)},
      {ts(5, 100), -1500, ts(4, -499999900)},
      {ts(5, 0), INT_MIN, ts(5 - 2147483, -648000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str(c.t) + " + " + std::to_string(c.ms));
    timespec r = c.t + c.ms;
    EXPECT_EQ(r.tv_sec, c.expected.tv_sec);
    EXPECT_EQ(r.tv_nsec, c.expected.tv_nsec);
  }
}

TEST(TimespecOperatorTest, Minus_TruncatesSecondsAndNanosecondsSeparatelyAndWrapsToInt) {
  struct Case {
    timespec a, b;
    int expected;
  };
  // Seconds and nanoseconds turn into ms apart from each other. (10, 0) - (9, 1) is 1000 ms plus
  // -1 ns, which truncates to 0, so the result is 1000 though the true gap is just under it. (11,
  // 0) - (10, 998000100) is 1000 - 998 = 2.
  const Case cases[] = {
      {ts(10, 0), ts(9, 1), 1000},
      {ts(10, 500000), ts(10, 0), 0},
      {ts(9, 0), ts(10, 999999), -1000},
      {ts(10, 999999999), ts(10, 0), 999},
      {ts(11, 0), ts(10, 998000100), 2},
      {ts(2147483, 647000000), ts(0, 0), INT_MAX},
      // Beyond the int range the result wraps (2147484000 - 2^32 and back).
      {ts(2147484, 0), ts(0, 0), -2147483296},
      {ts(0, 0), ts(2147484, 0), 2147483296},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str(c.a) + " - " + str(c.b));
    EXPECT_EQ(c.a - c.b, c.expected);
  }
}

TEST(TimespecOperatorTest, Less_ComparesSecondsThenNanosecondsSigned) {
  struct Case {
    timespec a, b;
    bool expected;
  };
  // Equal times must compare false both ways, as the list relies on a strict order to keep ties in
  // insertion order. The (1, -5) row shows that tv_nsec is compared as a signed number and not
  // normalised first.
  const Case cases[] = {
      {ts(1, 0), ts(2, 0), true},         {ts(2, 0), ts(1, 999999999), false},
      {ts(1, 5), ts(1, 6), true},         {ts(1, 6), ts(1, 6), false},
      {ts(-1, 0), ts(0, 0), true},        {ts(1, -5), ts(1, 0), true},
      {ts(1, 999999999), ts(2, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str(c.a) + " < " + str(c.b));
    EXPECT_EQ(c.a < c.b, c.expected);
  }
}

// ------------------------------------------------------------ next_time

TEST_F(TimerManagerTest, NextTime_OnEmptyManager_GivesMinusOneWithoutReadingTheClock) {
  // The one count at the end covers both next_time() and run(): neither needs the time when
  // nothing is pending. The 1234 shows that ms is really written, since -1 has to replace it.
  ControlledClock clock(ts(10, 0));
  int ms = 1234;
  EXPECT_EQ(manager.next_time(ms), 0);
  EXPECT_EQ(ms, -1);
  manager.run();
  EXPECT_EQ(clock.reads, 0);
}

TEST_F(TimerManagerTest, NextTime_ReportsTruncatedWaitNeverNegativeAndAtMostIntMax) {
  struct Case {
    const char* what;
    timespec now, due;
    int expected;
  };
  // The wrapping rows have numbers that would look plausible if the cap were missing. 4294968 s is
  // 4294968000 ms, which is 704 after taking off 2^32, and 30 days past is -2592000000 ms, which
  // would come out as 1702967296 ms ahead.
  const Case cases[] = {
      {"0.5 ms ahead, same second", ts(10, 0), ts(10, 500000), 0},
      {"1.9999 ms ahead, same second", ts(10, 0), ts(10, 1999900), 1},
      {"1.9999 ms ahead, across a second", ts(10, 998000100), ts(11, 0), 2},
      {"exactly due", ts(10, 0), ts(10, 0), 0},
      {"already past", ts(10, 0), ts(9, 0), 0},
      {"250 ms ahead", ts(100, 0), ts(100, 250000000), 250},
      {"INT_MAX ms ahead", ts(0, 0), ts(2147483, 647000000), INT_MAX},
      // Further than INT_MAX ms: held at INT_MAX, never wrapped into a short or
      // negative wait.
      {"30 days ahead", ts(100, 0), ts(100 + 30 * 86400, 0), INT_MAX},
      {"50 days ahead (wraps to a small positive)", ts(0, 0), ts(4294968, 0), INT_MAX},
      {"30 days past (would wrap to days ahead)", ts(100 + 30 * 86400, 0), ts(100, 0), 0},
      {"due at the end of time", ts(100, 0), ts(INT64_MAX, 999999999), INT_MAX},
      {"due at the start of time", ts(100, 0), ts(INT64_MIN, 0), 0},
      {"now at the end of time", ts(INT64_MAX, 0), ts(0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimerManager m;
    ControlledClock clock(c.now);
    // The manager takes over the record and frees it. Inserting one directly sets an exact due
    // time without the clock reading that create_timer makes, so the single reading counted below
    // belongs to next_time.
    m.insert_timer(new Timer{c.due, record, const_cast<char*>("t")});
    // No case expects -7, so a call that left ms alone would fail the comparison.
    int ms = -7;
    EXPECT_EQ(m.next_time(ms), 0);
    EXPECT_EQ(ms, c.expected);
    EXPECT_EQ(clock.reads, 1);
    EXPECT_EQ(clock.last_clock, CLOCK_BOOTTIME);
  }
}

// A record inserted with tv_nsec outside [0, 1e9) is ordered seconds first,
// so it is due once the clock's seconds pass its own (tv_nsec of a second or
// more) or reach them (a negative one). The waits end at that moment: not
// days later, which holds up the timers behind it, and not at once while
// run() still finds it ahead, which would spin.
TEST_F(TimerManagerTest, WaitsForADueTimeWithTvNsecOutOfRange_EndWhenItIsOrderedAsDue) {
  struct Case {
    const char* what;
    timespec now, due;
    int expected;  // truncated and rounded up alike: whole ms here
  };
  // From 10.25 s, a due time of (10, 1000000000) is passed in the ordering when the clock's
  // seconds turn 11, hence 750 ms. (12, 3000000000) is passed at 13 s, so the wait from 10 s is
  // 3000 ms and not the 5000 ms that adding up the fields would give.
  const Case cases[] = {
      {"a full second, same second", ts(10, 250000000), ts(10, 1000000000), 750},
      {"LONG_MAX, same second", ts(10, 250000000), ts(10, LONG_MAX), 750},
      {"three seconds, two seconds ahead", ts(10, 0), ts(12, 3000000000), 3000},
      {"-1, a second ahead", ts(10, 250000000), ts(11, -1), 750},
      {"LONG_MIN, a second ahead", ts(10, 250000000), ts(11, LONG_MIN), 750},
      {"LONG_MIN, same second", ts(10, 250000000), ts(10, LONG_MIN), 0},
      {"LONG_MAX at the end of time", ts(10, 0), ts(INT64_MAX, LONG_MAX), INT_MAX},
      {"LONG_MIN at the start of time", ts(10, 0), ts(INT64_MIN, LONG_MIN), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The due time comes first and the current time second; both are timespecs, so swapping them
    // would still compile.
    const int rounded = tarvex::wait_ms_rounded_up(c.due, c.now);
    EXPECT_EQ(rounded, c.expected);
    // Due by the ordering when the wait ends, and not a millisecond before.
    if (rounded < INT_MAX) {
      // A wait held at INT_MAX is left out, because it ends long before a due time at the end of
      // time.
      EXPECT_FALSE(c.now + rounded < c.due);
    }
    // A wait of 0 means the timer is due already, so there is no earlier millisecond at which it
    // must still be ahead.
    if (rounded > 0) {
      EXPECT_TRUE(c.now + (rounded - 1) < c.due);
    }
    TimerManager m;
    ControlledClock clock(c.now);
    m.insert_timer(new Timer{c.due, record, const_cast<char*>("t")});
    int ms = -7;
    EXPECT_EQ(m.next_time(ms), 0);
    EXPECT_EQ(ms, c.expected);
  }
}

// ------------------------------------------------------- ordering and run

TEST_F(TimerManagerTest, Insert_EqualDueTimesKeepInsertionOrder) {
  // The due times are absolute and inserted out of order. The three ties at 55 s go in around a
  // timer one nanosecond earlier, so an insertion that put a tie in front of its equals would show
  // in the firing order.
  ControlledClock clock(ts(50, 0));
  manager.insert_timer(new Timer{ts(60, 0), record, const_cast<char*>("late")});
  manager.insert_timer(new Timer{ts(55, 0), record, const_cast<char*>("tie1")});
  manager.insert_timer(new Timer{ts(55, 0), record, const_cast<char*>("tie2")});
  manager.insert_timer(new Timer{ts(54, 999999999), record, const_cast<char*>("early")});
  // The returned iterator points at the new record, even though it lands in the middle of the
  // list, before "late".
  auto it = manager.insert_timer(new Timer{ts(55, 0), record, const_cast<char*>("tie3")});
  EXPECT_STREQ(static_cast<const char*>((*it)->data), "tie3");
  EXPECT_EQ(manager.timer_list.size(), 5u);

  // Exactly the last due time: a timer whose due time equals the reading counts as due, so one run
  // fires all five.
  ControlledClock::now = ts(60, 0);
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"early", "tie1", "tie2", "tie3", "late"}));
  EXPECT_TRUE(manager.timer_list.empty());
}

TEST_F(TimerManagerTest, CreateTimer_ComputesDueFromOneFreshClockReading) {
  // Chosen so that 1 ms carries into the next second: 999500000 + 1000000 is 1000500000 ns, which
  // makes the due time (8, 500000).
  ControlledClock clock(ts(7, 999500000));
  Timer* t = manager.create_timer(1, record, const_cast<char*>("a"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->due.tv_sec, 8);
  EXPECT_EQ(t->due.tv_nsec, 500000);
  EXPECT_EQ(t->callback, &record);
  EXPECT_STREQ(static_cast<const char*>(t->data), "a");
  EXPECT_EQ(clock.reads, 1);
  EXPECT_EQ(clock.last_clock, CLOCK_BOOTTIME);
  EXPECT_EQ(manager.find(t), manager.timer_list.begin());
}

TEST_F(TimerManagerTest, Delays_AboveIntMaxAreHeldAtIntMaxInsteadOfFiringAtOnce) {
  const timespec start = ts(1000, 0);
  const timespec longest = start + INT_MAX;
  struct Case {
    unsigned int ms;
    timespec due;
  };
  // The delay is unsigned while the addition takes an int. Unclamped, 30 days (2592000000 ms)
  // would turn into -1702967296 and UINT_MAX into -1, both due times in the past that fire at
  // once.
  const Case cases[] = {
      {0, start},
      {1500, ts(1001, 500000000)},
      {static_cast<unsigned int>(INT_MAX), longest},
      {static_cast<unsigned int>(INT_MAX) + 1u, longest},
      {30u * 86400u * 1000u, longest},
      {UINT_MAX, longest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("delay " + std::to_string(c.ms));
    TimerManager m;
    ControlledClock clock(start);
    Timer* created = m.create_timer(c.ms, record, const_cast<char*>("created"));
    ASSERT_EQ(m.add_timer(c.ms, record, const_cast<char*>("added")), 0);
    // Starts with a short delay and is then moved, so set_new_due_time is held to the same limit
    // as the two calls that create timers.
    Timer* moved = m.create_timer(5, record, const_cast<char*>("moved"));
    ASSERT_EQ(m.set_new_due_time(moved, c.ms), 0);
    ASSERT_EQ(m.timer_list.size(), 3u);
    for (const Timer* t : m.timer_list) {
      SCOPED_TRACE(static_cast<const char*>(t->data));
      EXPECT_EQ(t->due.tv_sec, c.due.tv_sec);
      EXPECT_EQ(t->due.tv_nsec, c.due.tv_nsec);
    }
    // All three due times are equal here, so the order is that of insertion, and the moved timer
    // counts as inserted last.
    EXPECT_EQ(m.timer_list.front(), created);
    // Only a zero delay is due at the start time.
    g_fired.clear();
    m.run();
    EXPECT_EQ(g_fired.size(), c.ms == 0 ? 3u : 0u);
  }
}

TEST_F(TimerManagerTest, CreateTimer_WithZeroDelayOnRealClock_FiresOnNextRun) {
  ASSERT_NE(manager.create_timer(0, record, const_cast<char*>("now")), nullptr);
  ASSERT_EQ(manager.add_timer(0, record, const_cast<char*>("added")), 0);
  // A due time the real clock cannot reach, placed behind the two due timers, shows that run()
  // stops there and keeps the record.
  manager.insert_timer(new Timer{ts(INT64_MAX, 0), record, const_cast<char*>("never")});
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"now", "added"}));
  ASSERT_EQ(manager.timer_list.size(), 1u);
  int ms = 0;
  EXPECT_EQ(manager.next_time(ms), 0);
  EXPECT_EQ(ms, INT_MAX);
}

TEST_F(TimerManagerTest, SetNewDueTime_EarlierThanTimersInFront_MovesAheadAndNextTimeReportsIt) {
  ControlledClock clock(ts(20, 0));
  Timer* a = manager.create_timer(100, record, const_cast<char*>("a"));
  Timer* b = manager.create_timer(200, record, const_cast<char*>("b"));
  Timer* c = manager.create_timer(300, record, const_cast<char*>("c"));
  ControlledClock::now = ts(20, 10000000);  // 10 ms later
  // The new delay counts from the current reading and not from the old due time: 20.010 s plus 40
  // ms is 20.050 s, ahead of a at 20.100 s.
  ASSERT_EQ(manager.set_new_due_time(c, 40), 0);
  EXPECT_EQ(order_of(manager), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(c->due.tv_sec, 20);
  EXPECT_EQ(c->due.tv_nsec, 50000000);
  EXPECT_EQ(c->callback, &record);
  int ms = 0;
  ASSERT_EQ(manager.next_time(ms), 0);
  EXPECT_EQ(ms, 40);

  // Moving behind an equal due time puts it after the one already there.
  ControlledClock::now = ts(20, 0);
  // The clock is set back so that a's new due time, 20.200 s, equals b's exactly and the tie rule
  // decides.
  ASSERT_EQ(manager.set_new_due_time(a, 200), 0);
  EXPECT_EQ(order_of(manager), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(manager.find(b), std::next(manager.timer_list.begin()));
}

TEST_F(TimerManagerTest, HandlesThatAreNotPending_AreIgnoredAndLeaveTheListAlone) {
  ControlledClock clock(ts(30, 0));
  Timer* a = manager.create_timer(10, record, const_cast<char*>("a"));
  manager.create_timer(20, record, const_cast<char*>("b"));
  // Lives on the stack, so a del_timer that freed a handle without finding it in the list would
  // free memory that never came from new.
  Timer outsider{ts(1, 0), record, const_cast<char*>("outsider")};
  const int reads = clock.reads;

  EXPECT_EQ(manager.find(&outsider), manager.timer_list.end());
  EXPECT_EQ(manager.find(nullptr), manager.timer_list.end());
  EXPECT_EQ(manager.set_new_due_time(&outsider, 0), -1);
  EXPECT_EQ(manager.set_new_due_time(nullptr, 0), -1);
  manager.del_timer(&outsider);
  // The cast picks the overload that takes a handle; a bare nullptr would fit the one that takes a
  // callback just as well.
  manager.del_timer(static_cast<Timer*>(nullptr));
  EXPECT_EQ(order_of(manager), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(outsider.due.tv_sec, 1);
  EXPECT_EQ(clock.reads, reads);  // a handle that is not pending is refused before the clock

  TimerManager empty;
  // The handle is pending, but in another manager. Each manager looks in its own list, so this one
  // refuses it and the record stays with its owner.
  EXPECT_EQ(empty.set_new_due_time(a, 0), -1);
  empty.del_timer(a);
  EXPECT_EQ(manager.timer_list.size(), 2u);
}

// A null record, as new (std::nothrow) gives when memory runs out, is
// refused: the list stays as it was and keeps working.
TEST_F(TimerManagerTest, InsertTimer_OfANullRecord_InsertsNothingAndGivesEnd) {
  ControlledClock clock(ts(30, 0));
  manager.create_timer(10, record, const_cast<char*>("a"));
  // The end iterator stands for failure here, so a caller must compare before using the result.
  EXPECT_EQ(manager.insert_timer(nullptr), manager.timer_list.end());
  manager.create_timer(5, record, const_cast<char*>("b"));
  EXPECT_EQ(order_of(manager), (std::vector<std::string>{"b", "a"}));
  ControlledClock::now = ts(31, 0);
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"b", "a"}));
}

TEST_F(TimerManagerTest, DelTimer_ByHandleDeletesOneAndByCallbackDeletesEveryTimerOfThatFunction) {
  ControlledClock clock(ts(40, 0));
  Timer* a = manager.create_timer(10, record, const_cast<char*>("a"));
  manager.create_timer(20, record_other, const_cast<char*>("b"));
  manager.create_timer(30, record, const_cast<char*>("c"));
  manager.create_timer(40, record_other, const_cast<char*>("d"));
  manager.create_timer(50, record, const_cast<char*>("e"));

  manager.del_timer(a);
  EXPECT_EQ(order_of(manager), (std::vector<std::string>{"b", "c", "d", "e"}));
  // The matching timers c and e are not neighbours, so the removal has to go through the whole
  // list and step over d, which has another callback.
  manager.del_timer(&record);
  EXPECT_EQ(order_of(manager), (std::vector<std::string>{"b", "d"}));
  manager.del_timer(&record);  // none left: nothing happens
  EXPECT_EQ(manager.timer_list.size(), 2u);

  ControlledClock::now = ts(41, 0);
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"other:b", "other:d"}));
}

// Callbacks that act on the manager while run() is under way.
struct RunScript {
  // The callbacks in this group reach the manager and the handles through this struct, as their
  // data argument is unused. Each test sets it up afresh before run().
  TimerManager* manager = nullptr;
  Timer* victim = nullptr;
  Timer* self = nullptr;
  // Neither 0 nor -1, so the expected -1 proves that the callback ran and stored a result.
  int self_del_result = 99;
  bool advance_clock = false;
};
RunScript g_script;

void deletes_victim(void*) {
  g_fired.push_back("deleter");
  g_script.manager->del_timer(g_script.victim);
}
void adds_zero_delay(void*) {
  g_fired.push_back("adder");
  // One millisecond past the reading run() started with, so a zero-delay timer created next is due
  // after that reading and has to wait for another run.
  if (g_script.advance_clock) ControlledClock::now = ControlledClock::now + 1;
  g_script.manager->create_timer(0, record, const_cast<char*>("added"));
}
void touches_itself(void*) {
  g_fired.push_back("self");
  // The stored result is that of set_new_due_time. The timer is already out of the list while its
  // callback runs, so its own handle is not found and it can't be re-armed this way.
  g_script.self_del_result = g_script.manager->set_new_due_time(g_script.self, 0);
  // Finds nothing for the same reason. If it freed the record here, run() would free it a second
  // time after the callback returns.
  g_script.manager->del_timer(g_script.self);
}
void clears_all(void*) {
  g_fired.push_back("clearer");
  // Empties the list while run() is still going through it, so run() can't rely on a list position
  // it took before the callback.
  g_script.manager->clear();
}

TEST_F(TimerManagerTest, Run_CallbackDeletingALaterDueTimer_KeepsItFromFiring) {
  ControlledClock clock(ts(60, 0));
  g_script = RunScript{&manager};
  manager.create_timer(0, deletes_victim, nullptr);
  // Due at the same moment as the deleter but created after it, so the tie rule makes the deleter
  // fire first. The handle is stored before run() because the callback reads it from g_script.
  g_script.victim = manager.create_timer(0, record, const_cast<char*>("victim"));
  manager.create_timer(0, record, const_cast<char*>("bystander"));
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"deleter", "bystander"}));
  EXPECT_TRUE(manager.timer_list.empty());
  EXPECT_EQ(clock.reads, 4);  // three creations and one reading for the whole run
}

TEST_F(TimerManagerTest, Run_TimerAddedByCallback_FiresInSameRunOnlyIfDueByThatRunsReading) {
  struct Case {
    bool advance_clock;
    std::vector<std::string> fired;
    size_t left;
  };
  const Case cases[] = {
      {false, {"adder", "added"}, 0},  // due == the reading: fires now
      {true, {"adder"}, 1},            // the clock moved on: due is later
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advance_clock ? "clock advanced" : "clock still");
    TimerManager m;
    // SetUp clears the list once per test, not per case, so the second case would otherwise start
    // with the entries of the first.
    g_fired.clear();
    ControlledClock clock(ts(70, 0));
    g_script = RunScript{&m};
    g_script.advance_clock = c.advance_clock;
    m.create_timer(0, adds_zero_delay, nullptr);
    m.run();
    EXPECT_EQ(g_fired, c.fired);
    EXPECT_EQ(m.timer_list.size(), c.left);
  }
}

TEST_F(TimerManagerTest, Run_CallbackPassingItsOwnHandle_FindsNothingAndIsFreedOnce) {
  ControlledClock clock(ts(80, 0));
  g_script = RunScript{&manager};
  // The handle must be in g_script before run(), since the callback has no other way to learn it.
  // The timer behind it shows that run() carries on after the refused calls.
  g_script.self = manager.create_timer(0, touches_itself, nullptr);
  manager.create_timer(0, record, const_cast<char*>("next"));
  manager.run();
  EXPECT_EQ(g_script.self_del_result, -1);
  EXPECT_EQ(g_fired, (std::vector<std::string>{"self", "next"}));
  EXPECT_TRUE(manager.timer_list.empty());
}

// The records of gone timers are reused, but a record is given up only after
// its callback has returned: a timer created inside the callback never gets
// the handle of the one being called, which must still find nothing.
TimerManager* g_owner = nullptr;
Timer* g_self = nullptr;
Timer* g_created = nullptr;
void recreates_then_deletes_itself(void*) {
  // A delay of 1000 ms keeps the new timer pending through this run, so it can be compared with
  // the caller's handle afterwards.
  g_created = g_owner->create_timer(1000, record, const_cast<char*>("created"));
  g_owner->del_timer(g_self);
}

TEST_F(TimerManagerTest, Run_TimerCreatedByTheCallback_NeverGetsTheCallersRecord) {
  ControlledClock clock(ts(85, 0));
  manager.create_timer(0, record, const_cast<char*>("warm"));  // leaves a record to reuse
  manager.run();
  g_owner = &manager;
  g_self = manager.create_timer(0, recreates_then_deletes_itself, nullptr);
  manager.run();
  EXPECT_NE(g_created, g_self);
  // Had the new timer been given the caller's record, del_timer(g_self) would have found and
  // removed it, and the list would be empty here.
  ASSERT_EQ(manager.timer_list.size(), 1u);
  EXPECT_EQ(manager.timer_list.front(), g_created);
}

TEST_F(TimerManagerTest, Run_CallbackClearingTheManager_StopsEveryOtherTimer) {
  ControlledClock clock(ts(90, 0));
  g_script = RunScript{&manager};
  // First among equals, so it runs before "due" and clear() has to stop a timer that this same run
  // would have fired next.
  manager.create_timer(0, clears_all, nullptr);
  manager.create_timer(0, record, const_cast<char*>("due"));
  manager.create_timer(100, record, const_cast<char*>("later"));
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"clearer"}));
  EXPECT_TRUE(manager.timer_list.empty());
}

TEST_F(TimerManagerTest, Run_StopsAtFirstTimerNotYetDue) {
  ControlledClock clock(ts(100, 0));
  manager.create_timer(0, record, const_cast<char*>("a"));
  manager.create_timer(1, record, const_cast<char*>("b"));
  ControlledClock::now = ts(100, 999999);  // 0.999999 ms later: b is not due
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"a"}));
  // Exactly b's due time, 100 s plus 1 ms: equality is enough to fire, one nanosecond less was
  // not.
  ControlledClock::now = ts(100, 1000000);
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"a", "b"}));
}

TEST_F(TimerManagerTest, ClearAndDestructor_FreeEveryTimerWithoutCallingOne) {
  ControlledClock clock(ts(110, 0));
  {
    TimerManager m;
    // The data is null on purpose: record would build a string from it, so a destructor or clear()
    // that called a callback would break the test at once.
    for (int i = 0; i < 5; ++i) m.create_timer(static_cast<unsigned>(i), record, nullptr);
    m.add_timer(0, record, nullptr);
  }  // the destructor frees them (a leak would show under the sanitizers)
  manager.create_timer(0, record, nullptr);
  manager.add_timer(10, record, nullptr);
  manager.clear();
  EXPECT_TRUE(manager.timer_list.empty());
  // Later than all the cleared due times, so a timer that outlived clear() would fire in the run
  // that follows.
  ControlledClock::now = ts(200, 0);
  manager.run();
  EXPECT_TRUE(g_fired.empty());
  // The manager is usable again after clear.
  manager.create_timer(0, record, const_cast<char*>("again"));
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"again"}));
}

// ------------------------------------------------------- a failing clock

TEST_F(TimerManagerTest, FailingClock_EveryOperationFailsAsDocumentedAndOnlyAddTimerLogs) {
  ControlledClock clock(ts(120, 0));
  Timer* pending = manager.create_timer(0, record, const_cast<char*>("pending"));
  manager.create_timer(5, record, const_cast<char*>("second"));
  // Set after both timers exist, since creating them needs a working clock.
  ControlledClock::fail_errno = EINVAL;
  LogCapture log;

  EXPECT_EQ(manager.create_timer(1, record, nullptr), nullptr);
  EXPECT_TRUE(log.lines().empty());

  // Cleared first, so the EINVAL in the message must come from the failed reading and not from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(manager.add_timer(1, record, nullptr), -1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].prio, 6);
  EXPECT_EQ(log.lines()[0].tag, "libtarvex");
  EXPECT_EQ(log.lines()[0].text,
            with_errno("add_timer: clock_gettime CLOCK_BOOTTIME error", EINVAL));
  // Spells out the whole text, so a mistake shared by the message and the with_errno helper would
  // not go unnoticed.
  EXPECT_EQ(log.lines()[0].text,
            "add_timer: clock_gettime CLOCK_BOOTTIME error [22(Invalid argument)]\n");
  // Drops the line just checked, so the emptiness check further down covers the calls from here
  // on.
  log.clear();

  ControlledClock::now = ts(500, 0);  // would move it far, if the clock were read
  EXPECT_EQ(manager.set_new_due_time(pending, 1000), -1);
  EXPECT_EQ(pending->due.tv_sec, 120);
  EXPECT_EQ(pending->due.tv_nsec, 0);
  EXPECT_EQ(manager.timer_list.front(), pending);

  // On failure the output is left as it was, so a caller must look at the return value before
  // using ms as a wait.
  int ms = 4321;
  EXPECT_EQ(manager.next_time(ms), -1);
  EXPECT_EQ(ms, 4321);

  // Without a reading run() can't tell what is due, so it fires nothing and both timers stay for a
  // later run.
  manager.run();
  EXPECT_TRUE(g_fired.empty());
  EXPECT_EQ(manager.timer_list.size(), 2u);  // nothing was allocated or lost
  EXPECT_TRUE(log.lines().empty());

  // The next run after the clock recovers fires what is due.
  ControlledClock::fail_errno = 0;
  // `now` has been 500 s since the failed move, well past 120.000 s and 120.005 s, so one run
  // fires both, in their unchanged order.
  manager.run();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"pending", "second"}));
}

}  // namespace
