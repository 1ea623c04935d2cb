// SPDX-License-Identifier: Apache-2.0
// The ordered insertion against a plain model: whatever way the place is
// looked for, the list must equal a stable sort of the pending timers by due
// time, in the order in which they were last inserted.
#include <tarvex/timer_manager.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys_fault.h"

namespace {

using Timer = TimerManager::Timer;

timespec g_now = {};

int fixed_clock(clockid_t, timespec* out) {
  *out = g_now;
  return 0;
}

void never(void*) {}

struct Model {
  Timer* timer;
  timespec due;
};

// The order a walk from the front gives: stable by last insertion.
std::vector<Timer*> expected(std::vector<Model> inserted) {
  std::stable_sort(inserted.begin(), inserted.end(),
                   [](const Model& a, const Model& b) { return a.due < b.due; });
  std::vector<Timer*> out;
  for (const Model& m : inserted) out.push_back(m.timer);
  return out;
}

std::vector<Timer*> actual(const TimerManager& manager) {
  return std::vector<Timer*>(manager.timer_list.begin(), manager.timer_list.end());
}

TEST(TimerInsertOrderTest, RandomDueTimesWithManyTiesAndDeletes_ListEqualsStableSortByDueTime) {
  tarvex::test::ScopedCall<int (*)(clockid_t, timespec*)> clock(&tarvex::sys::Calls::clock_gettime,
                                                                &fixed_clock);
  std::mt19937 rng(20261222);
  // Few distinct values, so that most insertions meet equal due times; odd
  // nanosecond fields (negative, above a second) as a caller may insert them.
  const int64_t secs[] = {-1, 0, 1, 2};
  const int64_t nsecs[] = {-5, 0, 1, 500000000, 999999999, 1000000001};
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    TimerManager manager;
    std::vector<Model> inserted;  // in order of last insertion
    g_now = timespec{10, 0};
    const int steps = 1 + round * 5;
    for (int step = 0; step < steps; ++step) {
      const unsigned action = rng() % 5;
      if (action == 4 && !inserted.empty()) {
        // Delete one: its node and record go to the spares, and the next
        // timer made takes them into whatever place its due time has.
        size_t i = rng() % inserted.size();
        manager.del_timer(inserted[i].timer);
        inserted.erase(inserted.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (action == 0 && !inserted.empty()) {
        // Move a pending timer: it goes behind the timers of its new due time.
        size_t i = rng() % inserted.size();
        Model m = inserted[i];
        ASSERT_EQ(manager.set_new_due_time(m.timer, rng() % 3), 0);
        inserted.erase(inserted.begin() + static_cast<std::ptrdiff_t>(i));
        m.due = m.timer->due;
        inserted.push_back(m);
      } else if (action == 1) {
        Timer* t = manager.create_timer(rng() % 3, never, nullptr);
        ASSERT_NE(t, nullptr);
        inserted.push_back(Model{t, t->due});
      } else {
        timespec due{static_cast<time_t>(secs[rng() % 4] + 10),
                     static_cast<long>(nsecs[rng() % 6])};
        Timer* t = new Timer{due, never, nullptr};
        auto it = manager.insert_timer(t);
        ASSERT_EQ(*it, t);
        inserted.push_back(Model{t, due});
      }
      if (rng() % 8 == 0) g_now.tv_nsec += 1000000;  // later creations are due later
    }
    EXPECT_EQ(actual(manager), expected(inserted));
  }
}

}  // namespace

namespace {

void never_called(void*) {}

// find is looked for from both ends at once: every position of lists of
// every small length, odd and even, is found, and a record not in the list
// is not.
TEST(TimerFindTest, FindsEveryPositionOfListsOfEachLength_AndNothingElse) {
  for (size_t n = 0; n <= 7; ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    TimerManager m;
    std::vector<TimerManager::Timer*> timers;
    for (size_t i = 0; i < n; ++i) {
      timers.push_back(m.create_timer(60000 + static_cast<unsigned>(i), never_called, nullptr));
    }
    auto it = m.timer_list.begin();
    for (size_t i = 0; i < n; ++i, ++it) EXPECT_EQ(m.find(timers[i]), it) << "position " << i;
    TimerManager::Timer outsider{};
    EXPECT_EQ(m.find(&outsider), m.timer_list.end());
    EXPECT_EQ(m.find(nullptr), m.timer_list.end());
  }
}

}  // namespace
