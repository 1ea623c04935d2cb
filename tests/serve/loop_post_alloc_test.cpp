// SPDX-License-Identifier: Apache-2.0
// LoopPost when memory runs out: the library is built without exceptions, so
// a post that cannot be queued must be a result, never an exception thrown
// through the library's frames (which would leave its lock held).
#include <tarvex/loop_post.h>
#include <tarvex/multiplexer.h>
#include <tarvex/work_queue.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "fds.h"
#include "replaced_new.h"

// This program's allocations go through these: while g_fail is set, every
// allocation fails (std::bad_alloc, or null from the nothrow forms); while
// g_fail_nothrow is set, only the nothrow forms fail.
namespace {
std::atomic<bool> g_fail{false};
std::atomic<bool> g_fail_nothrow{false};
// While above 0, counts allocations down; the one that brings it to 0 and
// every later one fail as under g_fail.
std::atomic<int> g_fail_after{0};

bool failing() {
  if (g_fail.load(std::memory_order_relaxed)) return true;
  if (g_fail_after.load(std::memory_order_relaxed) > 0 && --g_fail_after == 0) g_fail = true;
  return g_fail.load(std::memory_order_relaxed);
}
}  // namespace

void* tarvex::test::allocate_block(size_t n, bool nothrow) {
  if (failing() || (nothrow && g_fail_nothrow.load(std::memory_order_relaxed))) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void tarvex::test::release_block(void* p) {
  std::free(p);
}

namespace {

TEST(LoopPostAllocTest, NoMemoryForAPost_TakenOrRefusedWithEnomem_NeverThrownOrLocked) {
  if (tarvex::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces operator new";
  Multiplexer loop;
  // On the heap: should a post leave the lock held, the object is left as it
  // is rather than destroyed (which would wait on that lock for ever).
  auto* post = new LoopPost(&loop);
  ASSERT_EQ(post->open(), 0);
  size_t ran = 0;
  size_t taken = 0;
  // Every task here is small enough to live inside its std::function: only
  // the queue's own room can be short. Between the posts that find no memory,
  // ordinary ones fill the queue, whatever the size of its steps.
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(post->post([&ran] { ++ran; }), 0);
    ++taken;
    g_fail = true;
    errno = 0;
    int r = 0;
    try {
      r = post->post([&ran] { ++ran; });
    } catch (const std::bad_alloc&) {
      g_fail = false;
      ADD_FAILURE() << "post() threw through the library at round " << round;
      return;
    }
    g_fail = false;
    if (r == 0) {
      ++taken;
    } else {
      EXPECT_EQ(errno, ENOMEM) << "round " << round;
    }
  }
  EXPECT_EQ(post->pending(), taken);
  // The lock is free: another thread posts, and everything taken runs once.
  std::thread other([&] { EXPECT_EQ(post->post([&ran] { ++ran; }), 0); });
  other.join();
  EXPECT_EQ(post->run_pending(), taken + 1);
  EXPECT_EQ(ran, taken + 1);
  delete post;
}

TEST(WorkQueueAllocTest, SubmitWithoutMemory_TakenOrRefusedWithEnomem_NeverThrownOrLocked) {
  if (tarvex::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces operator new";
  Multiplexer loop;
  // On the heap, for the same reason as the LoopPost above.
  auto* work = new WorkQueue(&loop, 1, 1000);
  ASSERT_EQ(work->start(), 0);
  std::atomic<bool> open{false};
  size_t done = 0;
  ASSERT_NE(work->submit(
                [&open] {
                  while (!open) std::this_thread::yield();
                },
                [&done](bool) { ++done; }),
            0u);
  size_t taken = 1;
  // Small callables: only the queue's own room can be short.
  for (int round = 0; round < 100; ++round) {
    ASSERT_NE(work->submit([] {}, [&done](bool) { ++done; }), 0u);
    ++taken;
    g_fail = true;
    errno = 0;
    uint64_t id = 0;
    try {
      id = work->submit([] {}, [&done](bool) { ++done; });
    } catch (const std::bad_alloc&) {
      g_fail = false;
      open = true;
      ADD_FAILURE() << "submit() threw through the library at round " << round;
      return;
    }
    g_fail = false;
    if (id != 0) {
      ++taken;
    } else {
      EXPECT_EQ(errno, ENOMEM) << "round " << round;
    }
  }
  open = true;
  work->stop();  // every completion due runs before it returns
  EXPECT_EQ(done, taken);
  delete work;
}

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The number of threads once those already joined have left /proc/self/task,
// where a joined thread can stay listed for a moment after pthread_join (for
// longer under qemu): two readings 20 ms apart that agree.
size_t settled_thread_count() {
  size_t n = thread_count();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t m = thread_count();
    if (m == n) break;
    n = m;
  }
  return n;
}

// start() when memory runs out at each of its allocations in turn: it starts,
// or it fails (with ENOMEM, or a bad_alloc from the throwing form) with no
// worker left running and the caller's signal mask as it was.
TEST(WorkQueueAllocTest, StartWithoutMemory_LeavesNoWorkerAndTheSignalMaskAsItWas) {
  if (tarvex::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces operator new";
  Multiplexer loop;
  {
    // The loop's own tables grow here, so that what fails below is start()'s.
    WorkQueue warm(&loop, 3, 4);
    ASSERT_EQ(warm.start(), 0);
  }
  const size_t threads = settled_thread_count();
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, &old), 0);
  for (int nth = 1; nth <= 12; ++nth) {
    SCOPED_TRACE(nth);
    auto* work = new WorkQueue(&loop, 3, 4);
    bool threw = false;
    int rc = -1;
    errno = 0;
    g_fail_after = nth;
    try {
      rc = work->start();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const int err = errno;
    g_fail_after = 0;
    g_fail = false;
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGUSR1) && !sigismember(&now, SIGTERM))
        << "the signal mask the workers are made with stayed on the caller";
    if (rc == 0) {
      EXPECT_TRUE(work->started());
      work->stop();
    } else {
      if (!threw) {
        EXPECT_EQ(err, ENOMEM);
      }
      EXPECT_FALSE(work->started());
    }
    const size_t now_threads = rc == 0 ? threads : settled_thread_count();
    EXPECT_EQ(now_threads, threads) << "a worker outlived a start that failed";
    // A queue whose workers outlived a failed start cannot be destroyed.
    if (now_threads == threads) delete work;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A worker's completion that cannot be queued for the loop is never dropped
// unseen: the process ends, with a line that says why.
TEST(WorkQueueCompletionDeathTest, WithoutMemoryForItsPost_EndsTheProcessWithALine) {
  // Forked without exec (a re-exec fails under qemu), before the other suites
  // start threads; the queue's threads start in the child.
  GTEST_FLAG_SET(death_test_style, "fast");
  if (tarvex::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces operator new";
  EXPECT_DEATH(
      {
        Multiplexer loop;
        WorkQueue work(&loop, 1, 1);
        if (work.start() != 0) std::_Exit(3);
        std::atomic<bool> ran{false};
        work.submit([&ran] { g_fail_nothrow = ran = true; }, [](bool) {});
        while (!ran) std::this_thread::yield();  // started: stop() cannot cancel it
        work.stop();
        std::_Exit(0);  // the completion was lost without a word
      },
      "cannot hand a completion to the loop");
}

}  // namespace
