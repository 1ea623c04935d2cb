// SPDX-License-Identifier: Apache-2.0
#include <tarvex/loop_post.h>
#include <tarvex/multiplexer.h>
#include <tarvex/thread_base.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "idle_worker.h"
#include "loop_guard.h"
#include "sys_fault.h"

namespace {

using tarvex::test::open_fd_count;
using tarvex::test::run_loop;
using tarvex::test::ScopedCall;

constexpr unsigned int kGuardMs = 10000;

void stop_loop(void* m) {
  static_cast<Multiplexer*>(m)->running = false;
}

struct Message {
  int sender;
  int seq;
  std::string body;
};

// The body a sender gives message `seq`: long enough that a torn copy shows.
std::string body_of(int sender, int seq) {
  return std::string(static_cast<size_t>(32 + seq % 64), static_cast<char>('a' + sender)) +
         std::to_string(seq);
}

TEST(LoopPost, PostsFromEightThreads_ArriveWholeInEachThreadsOrderOnTheLoopThread) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  Multiplexer loop;
  LoopPost post(&loop);
  ASSERT_EQ(post.open(), 0);
  EXPECT_NE(fcntl(post.fd, F_GETFD) & FD_CLOEXEC, 0);
  std::vector<Message> got;
  int wrong_thread = 0;
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Message m{t, i, body_of(t, i)};
        int rc = post.post([&, m] {
          if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
          got.push_back(m);
          if (got.size() == kThreads * kPerThread) loop.running = false;
        });
        ASSERT_EQ(rc, 0);
      }
    });
  }
  EXPECT_TRUE(run_loop(loop, kGuardMs));
  for (auto& t : threads) t.join();

  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(wrong_thread, 0);
  std::vector<int> next(kThreads, 0);
  for (const Message& m : got) {
    ASSERT_EQ(m.seq, next[m.sender]) << "sender " << m.sender << " out of order";
    ASSERT_EQ(m.body, body_of(m.sender, m.seq));
    ++next[m.sender];
  }
}

// A worker that posts its results to the owner's loop from its own thread.
class Worker : public tarvex::test::IdleWorker {
 public:
  Worker(Multiplexer* m, LoopPost* post) : IdleWorker(m), post(post) {}
  void process_msg(uint8_t msg) override {
    for (int i = 0; i < msg; ++i) post->post([this, i] { results.push_back(i); });
  }
  LoopPost* post;
  std::vector<int> results;  // the owner's loop only
};

TEST(LoopPost, ThreadBaseWorker_PostsResultsToTheOwnersLoop) {
  Multiplexer loop;
  LoopPost post(&loop);
  ASSERT_EQ(post.open(), 0);
  Worker worker(&loop, &post);
  ASSERT_EQ(worker.start(), 0);
  ASSERT_EQ(worker.send_msg(100), 0);
  ASSERT_EQ(post.post([&] {
    if (worker.results.size() < 100) return;
    loop.running = false;
  }),
            0);
  // The check above may run before the worker's posts: poll until all are in.
  std::function<void()> check;
  check = [&] {
    if (worker.results.size() == 100) {
      loop.running = false;
      return;
    }
    post.post(check);
  };
  post.post(check);
  EXPECT_TRUE(run_loop(loop, kGuardMs));
  ASSERT_EQ(worker.stop(), 0);
  ASSERT_EQ(worker.results.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(worker.results[static_cast<size_t>(i)], i);
}

int g_polls = 0;
int counting_poll(pollfd* fds, nfds_t n, int timeout) {
  ++g_polls;
  return tarvex::sys::kRealCalls.poll(fds, n, timeout);
}

TEST(LoopPost, IdleAndBursts_CostOneWakeUpNotABusyLoop) {
  Multiplexer loop;
  LoopPost post(&loop);
  ASSERT_EQ(post.open(), 0);
  int ran = 0;
  for (int i = 0; i < 1000; ++i) post.post([&ran] { ++ran; });
  ScopedCall count(&tarvex::sys::Calls::poll, &counting_poll);
  g_polls = 0;
  // The loop has nothing else to wait for: it sleeps in poll until the last
  // post, from another thread, after an idle stretch.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    post.post([&loop] { loop.running = false; });
  });
  loop.run();
  stopper.join();
  EXPECT_EQ(ran, 1000);
  EXPECT_LE(g_polls, 3) << "one pass for the burst, one for the stop";
  EXPECT_EQ(post.pending(), 0u);
}

TEST(LoopPost, Stop_QueuedPostsRunAtDestructionLaterOnesAreRefused) {
  int fds_before = open_fd_count();
  Multiplexer loop;
  std::vector<int> ran;
  {
    LoopPost post(&loop);
    errno = 0;
    EXPECT_EQ(post.post([] {}), -1) << "not open";
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(post.open(), 0);
    errno = 0;
    EXPECT_EQ(post.open(), -1) << "open twice";
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(post.post(LoopPost::Task()), -1);
    EXPECT_EQ(errno, EINVAL);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(post.post([&ran, i] { ran.push_back(i); }), 0);
    post.close_posts();
    EXPECT_EQ(post.post([&ran] { ran.push_back(99); }), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(post.pending(), 3u);
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(LoopPost, NestedTasks_LoseNothingAndKeepTheOrder) {
  Multiplexer loop;
  LoopPost post(&loop);
  ASSERT_EQ(post.open(), 0);
  std::string order;
  // run_pending() from inside a task runs nothing: the batch keeps its order.
  ASSERT_EQ(post.post([&] {
    order += "1";
    ASSERT_EQ(post.post([&] { order += "3"; }), 0);
    EXPECT_EQ(post.run_pending(), 0u);
  }),
            0);
  ASSERT_EQ(post.post([&] { order += "2"; }), 0);
  EXPECT_EQ(post.run_pending(), 2u);
  EXPECT_EQ(post.run_pending(), 1u);
  EXPECT_EQ(order, "123");
}

TEST(LoopPost, LoopRunFromInsideATask_LeavesNoPostStranded) {
  // A task posts again and then runs the loop itself (a nested wait): the
  // inner pass takes the wake-up but may not run the queue. The outer batch
  // wakes the next pass, so the post still runs in a pass of the loop, not
  // only at destruction; so does one posted later from another thread.
  Multiplexer loop;
  LoopPost post(&loop);
  ASSERT_EQ(post.open(), 0);
  int inner = 0;
  int later = 0;
  ASSERT_EQ(post.post([&] {
    ASSERT_EQ(post.post([&] { ++inner; }), 0);
    loop.timers.add_timer(20, stop_loop, &loop);
    loop.running = true;
    loop.run();
    loop.running = true;
  }),
            0);
  loop.timers.add_timer(
      60, [](void* p) { std::thread([p] { static_cast<LoopPost*>(p)->post([] {}); }).join(); },
      &post);
  ASSERT_EQ(post.post([&] { ++later; }), 0);
  loop.timers.add_timer(150, stop_loop, &loop);
  loop.running = true;
  loop.run();
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(later, 1);
  EXPECT_EQ(post.pending(), 0u);
}

}  // namespace
