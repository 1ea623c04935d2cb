// SPDX-License-Identifier: Apache-2.0
// The records and nodes of gone timers: kept per thread and reused, handed
// back in address order after clear(), freed when the thread ends; a debug
// build catches a stale handle passed back.
#include <tarvex/timer_manager.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "replaced_new.h"
#include "timer/timer_wait.h"

namespace {
// Blocks of operator new not yet given back, and every block ever handed out.
std::atomic<long> g_live{0};
std::atomic<long> g_made{0};
}  // namespace

void* tarvex::test::allocate_block(size_t n, bool) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) abort();
  g_live.fetch_add(1, std::memory_order_relaxed);
  g_made.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void tarvex::test::release_block(void* p) {
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

namespace {

using Timer = TimerManager::Timer;

// How many of the last gone timers a thread keeps out of reuse.
#ifdef NDEBUG
constexpr size_t kHeldBack = 0;
#else
constexpr size_t kHeldBack = tarvex::kStaleHandleWindow;
#endif

void nothing(void*) {}

// Runs `body` on a thread of its own, whose spares start empty.
void on_fresh_thread(const std::function<void()>& body) {
  std::thread t(body);
  t.join();
}

// Creates `n` timers due at once and fires them: `n` spares for this thread.
void leave_spares(size_t n) {
  TimerManager m;
  for (size_t i = 0; i < n; ++i) ASSERT_NE(m.create_timer(0, nothing, nullptr), nullptr);
  m.run();
  ASSERT_TRUE(m.timer_list.empty());
}

TEST(TimerSparesTest, ReArmingATimerAfterWarmUp_AllocatesNothing) {
  if (tarvex::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces operator new";
  on_fresh_thread([] {
    leave_spares(kHeldBack + 1);
    TimerManager m;
    const long made = g_made.load();
    for (int i = 0; i < 1000; ++i) {
      m.create_timer(0, nothing, nullptr);
      m.run();
    }
    EXPECT_EQ(g_made.load() - made, 0) << "re-arming allocated";
    // A deleted timer leaves its record as a spare just as a fired one does.
    for (int i = 0; i < 1000; ++i) m.del_timer(m.create_timer(5000, nothing, nullptr));
    EXPECT_EQ(g_made.load() - made, 0) << "create+delete allocated";
  });
}

TEST(TimerSparesTest, TheNextTimer_GetsTheLastGoneRecordOrInADebugBuildTheOldest) {
  on_fresh_thread([] {
    // Due at once, so they fire (and go) in the order they were made.
    constexpr size_t kGone = kHeldBack + 8;
    TimerManager m;
    std::vector<Timer*> made;
    for (size_t i = 0; i < kGone; ++i) made.push_back(m.create_timer(0, nothing, nullptr));
    m.run();
    ASSERT_TRUE(m.timer_list.empty());
    Timer* next = m.create_timer(5000, nothing, nullptr);
    EXPECT_EQ(next, kHeldBack == 0 ? made.back() : made.front());
    // A deleted timer goes the same way.
    m.del_timer(next);
    Timer* after = m.create_timer(5000, nothing, nullptr);
    EXPECT_EQ(after, kHeldBack == 0 ? next : made[1]);
  });
}

TEST(TimerSparesTest, AThreadKeepsAtMostItsShareOfSpares_AndFreesTheRestAtOnce) {
  if (tarvex::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces operator new";
  // As documented: 1024 per thread, besides those a debug build holds back.
  constexpr long kShare = 1024 + static_cast<long>(kHeldBack);
  on_fresh_thread([] {
    const long live = g_live.load();
    leave_spares(kShare + 500);
    // A record and a node per spare; a list to hold them, where the spares
    // are one.
    const long kept = g_live.load() - live;
    EXPECT_GE(kept, 2 * kShare);
    EXPECT_LE(kept, 2 * kShare + 1);
    // Full: what goes next is freed, what comes next is taken from the spares.
    TimerManager m;
    const long made = g_made.load();
    for (int i = 0; i < 100; ++i) m.create_timer(0, nothing, nullptr);
    m.run();
    EXPECT_EQ(g_made.load(), made);
    EXPECT_EQ(g_live.load() - live, kept);
  });
}

TEST(TimerSparesTest, Clear_HandsTheRecordsBackInAddressOrder) {
  on_fresh_thread([] {
    constexpr size_t kTimers = 1000;
    std::set<const Timer*> old;
    {
      TimerManager m;
      // Due times out of creation order, so that the list order (the order
      // in which clear meets them) is not the order of their addresses.
      for (size_t i = 0; i < kTimers; ++i) {
        const unsigned ms = 10000 + static_cast<unsigned>((i * 7919) % kTimers);
        old.insert(m.create_timer(ms, nothing, nullptr));
      }
      ASSERT_EQ(old.size(), kTimers);
      m.clear();
    }
    TimerManager m;
    std::vector<const Timer*> reused;
    for (size_t i = 0; i < kTimers; ++i) {
      const Timer* t = m.create_timer(10000, nothing, nullptr);
      if (old.count(t) != 0) reused.push_back(t);
    }
    EXPECT_GE(reused.size(), kTimers - kHeldBack);
    EXPECT_TRUE(std::is_sorted(reused.begin(), reused.end(), std::less<const Timer*>()))
        << "spares handed out out of address order";
  });
}

TEST(TimerSparesTest, AThreadThatEnds_FreesItsSparesAndLeavesPendingTimersToTheirManager) {
  if (tarvex::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces operator new";
  const long live = g_live.load();
  on_fresh_thread([] {
    leave_spares(300);
    TimerManager m;  // destroyed with timers pending: they become spares too
    for (int i = 0; i < 50; ++i) m.create_timer(60000, nothing, nullptr);
  });
  EXPECT_EQ(g_live.load(), live) << "blocks left behind by the thread";

  // A manager on a thread that has already freed its spares (made by a
  // thread_local made before them, so destroyed after them) frees its records
  // directly. A thread_local manager is destroyed before the spares of its
  // thread, which start when it is made.
  on_fresh_thread([] {
    struct Later {
      ~Later() {
        TimerManager m;
        for (int i = 0; i < 20; ++i) m.create_timer(0, nothing, nullptr);
        m.run();
        m.create_timer(60000, nothing, nullptr);
      }
    };
    struct Late {
      TimerManager m;
      ~Late() {
        for (int i = 0; i < 20; ++i) m.create_timer(0, nothing, nullptr);
        m.run();
      }
    };
    static thread_local Later later;
    static thread_local Late late;
    late.m.create_timer(60000, nothing, nullptr);
    leave_spares(10);
    (void)later;
  });
  EXPECT_EQ(g_live.load(), live) << "blocks left behind after the spares were freed";
}

// A manager destroyed at process exit (a static loop) frees its timers even
// when its thread had no spares yet: static objects are destroyed after the
// main thread's thread-locals, so spares first kept then would never be
// freed. The check runs after the manager's destructor, as it was
// registered before the manager was made.
long g_live_at_start = 0;
void exit_with_what_is_left() {
  _exit(g_live.load() - g_live_at_start <= 0 ? 0 : 3);
}

TEST(TimerSparesExitDeathTest, AStaticManagerDestroyedAtExit_LeavesNoBlockBehind) {
  if (tarvex::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces operator new";
  // Death test suites run before the others, and the other tests make their
  // timers on threads of their own: the forked child's main thread has made
  // no timer yet.
  GTEST_FLAG_SET(death_test_style, "fast");
  enum How { kCreated, kInserted, kCreatedOnAnotherThread };
  for (How how : {kCreated, kInserted, kCreatedOnAnotherThread}) {
    SCOPED_TRACE(how == kCreated ? "created" : how == kInserted ? "inserted" : "another thread");
    EXPECT_EXIT(
        {
          std::atexit(exit_with_what_is_left);
          g_live_at_start = g_live.load();
          static TimerManager at_exit;
          auto fill = [how] {
            for (int i = 0; i < 50; ++i) {
              if (how == kInserted) {
                at_exit.insert_timer(new Timer{{INT64_MAX, 0}, nothing, nullptr});
              } else {
                at_exit.create_timer(60000, nothing, nullptr);
              }
            }
          };
          if (how == kCreatedOnAnotherThread) {
            on_fresh_thread(fill);
          } else {
            fill();
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

#ifndef NDEBUG
void stale_del(TimerManager& m, Timer* t) {
  m.del_timer(t);
}
void stale_move(TimerManager& m, Timer* t) {
  m.set_new_due_time(t, 10);
}
void stale_insert(TimerManager& m, Timer* t) {
  m.insert_timer(t);
}
Timer* g_own = nullptr;
void insert_own_record(void* m) {
  g_own->due.tv_sec += 3600;  // not due again in this run
  static_cast<TimerManager*>(m)->insert_timer(g_own);
}

TEST(TimerSparesDeathTest, AStaleHandlePassedBack_IsCaughtInADebugBuild) {
  // Death test suites run before the others, so the process still has one
  // thread and a plain fork is safe.
  GTEST_FLAG_SET(death_test_style, "fast");
  const struct {
    const char* name;
    void (*use)(TimerManager&, Timer*);
    bool of_fired;  // the handle of a timer that fired, else of one deleted
  } cases[] = {
      {"del_timer, fired", stale_del, true},
      {"del_timer, deleted", stale_del, false},
      {"set_new_due_time, fired", stale_move, true},
      // A record handed back as new: pending and a spare at once, freed twice.
      {"insert_timer, fired", stale_insert, true},
      {"insert_timer, deleted", stale_insert, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          TimerManager m;
          Timer* fired = m.create_timer(0, nothing, nullptr);
          Timer* deleted = m.create_timer(5000, nothing, nullptr);
          m.del_timer(deleted);
          m.run();
          // Timers made since, which a release build gives these records.
          for (int i = 0; i < 10; ++i) m.create_timer(5000, nothing, nullptr);
          c.use(m, c.of_fired ? fired : deleted);
        },
        "stale timer handle");
  }
  // A callback that hands its own record back to repeat itself.
  EXPECT_DEATH(
      {
        TimerManager m;
        g_own = m.create_timer(0, insert_own_record, &m);
        m.run();
      },
      "insert_timer: stale timer handle");
}
#endif

}  // namespace
