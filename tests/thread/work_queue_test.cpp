// SPDX-License-Identifier: Apache-2.0
#include <tarvex/multiplexer.h>
#include <tarvex/work_queue.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "sys_fault.h"
#include "tests/support/loop_guard.h"

namespace {

using tarvex::test::run_until;

// A gate a job waits at until the test opens it.
class Gate {
 public:
  void open() {
    // The flag changes under the mutex, so a job that has just found the gate shut cannot miss the
    // notification before it goes to sleep.
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    // Jobs in pass() and the test in wait_for() sleep on the same condition variable, so waking
    // just one could wake the wrong one.
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> hold(mutex_);
    // Arrivals are counted and announced before the job sleeps, which is how wait_for() learns
    // that a worker really is inside its job.
    ++waiting_;
    cv_.notify_all();
    // Sleeping releases the mutex, so further jobs can arrive and open() can get in. A job
    // arriving after the gate was opened goes straight through.
    cv_.wait(hold, [this] { return open_; });
  }
  // Waits until `n` jobs are held at the gate.
  void wait_for(int n) {
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait(hold, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  // Never counted down, so it is the number of arrivals so far, including jobs that have already
  // passed.
  int waiting_ = 0;
};

TEST(WorkQueueTest, JobRunsOnAWorkerAndItsCompletionOnTheLoopThread) {
  Multiplexer loop;
  WorkQueue work(&loop, 2, 4);
  ASSERT_EQ(work.start(), 0);
  const pthread_t loop_thread = pthread_self();
  // Written by the worker, hence atomic. It starts as true so that a job that never ran would fail
  // the check below; the completion's plain variables are touched by the loop thread alone.
  std::atomic<bool> job_on_loop_thread{true};
  bool done_on_loop_thread = false;
  int done_calls = 0;
  bool ran = false;
  ASSERT_NE(work.submit([&] { job_on_loop_thread = pthread_equal(pthread_self(), loop_thread); },
                        [&](bool r) {
                          done_on_loop_thread = pthread_equal(pthread_self(), loop_thread);
                          ran = r;
                          ++done_calls;
                        }),
            0u);
  EXPECT_EQ(done_calls, 0) << "a completion never runs inside submit";
  ASSERT_TRUE(run_until(loop, [&] { return done_calls == 1; }));
  EXPECT_FALSE(job_on_loop_thread);
  EXPECT_TRUE(done_on_loop_thread);
  EXPECT_TRUE(ran);
}

// The bound counts waiting jobs only: with one worker and a bound of 2, one job runs, two wait and
// the fourth submit is refused. Three completions then bring ran to 3.
TEST(WorkQueueTest, SubmitBeyondTheBound_IsRefusedWithEagainAndTheOthersStillRun) {
  Multiplexer loop;
  WorkQueue work(&loop, 1, 2);
  ASSERT_EQ(work.start(), 0);
  Gate gate;
  int ran = 0;
  ASSERT_NE(work.submit([&] { gate.pass(); }, [&](bool r) { ran += r; }), 0u);
  gate.wait_for(1);  // the worker holds the first job: two more may wait
  EXPECT_NE(work.submit([] {}, [&](bool r) { ran += r; }), 0u);
  EXPECT_NE(work.submit([] {}, [&](bool r) { ran += r; }), 0u);
  // Cleared first, so that a value left by an earlier call cannot pass for the expected error.
  errno = 0;
  EXPECT_EQ(work.submit([] {}, [&](bool) { ADD_FAILURE() << "refused job completed"; }), 0u);
  EXPECT_EQ(errno, EAGAIN);
  // The refused job leaves no trace in the counts.
  EXPECT_EQ(work.queued(), 2u);
  EXPECT_EQ(work.running(), 1u);
  gate.open();
  ASSERT_TRUE(run_until(loop, [&] { return ran == 3; }));
}

TEST(WorkQueueTest, BadSubmits_SayWhy) {
  Multiplexer loop;
  WorkQueue work(&loop, 1, 1);
  errno = 0;
  EXPECT_EQ(work.submit([] {}, nullptr), 0u);
  EXPECT_EQ(errno, EPIPE) << "not started";
  ASSERT_EQ(work.start(), 0);
  errno = 0;
  EXPECT_EQ(work.start(), -1);
  EXPECT_EQ(errno, EBUSY);
  errno = 0;
  // The missing job is what makes this invalid; a null completion alone is accepted from a running
  // queue.
  EXPECT_EQ(work.submit(nullptr, nullptr), 0u);
  EXPECT_EQ(errno, EINVAL);
  work.stop();
  errno = 0;
  EXPECT_EQ(work.submit([] {}, nullptr), 0u);
  EXPECT_EQ(errno, EPIPE) << "stopped";
}

TEST(WorkQueueTest, CancelOfAWaitingJob_CompletesItUnrunInALaterPass) {
  Multiplexer loop;
  WorkQueue work(&loop, 1, 4);
  ASSERT_EQ(work.start(), 0);
  Gate gate;
  // Each completion records its job's number, positive if the job ran and negative if it did not.
  std::vector<int> order;
  const uint64_t first =
      work.submit([&] { gate.pass(); }, [&](bool r) { order.push_back(r ? 1 : -1); });
  std::atomic<bool> second_ran{false};
  const uint64_t second =
      work.submit([&] { second_ran = true; }, [&](bool r) { order.push_back(r ? 2 : -2); });
  ASSERT_NE(second, 0u);
  // Without this wait the first job might still be queued, and cancelling it would then succeed.
  gate.wait_for(1);
  EXPECT_FALSE(work.cancel(first)) << "it has started";
  EXPECT_TRUE(work.cancel(second));
  EXPECT_FALSE(work.cancel(second)) << "cancelled already";
  EXPECT_FALSE(work.cancel(12345)) << "never submitted";
  EXPECT_TRUE(order.empty()) << "done(false) comes in a pass of the loop";
  gate.open();
  ASSERT_TRUE(run_until(loop, [&] { return order.size() == 2; }));
  EXPECT_FALSE(second_ran);
  // The cancel happened while the first job was still at the gate, so the completion of job 2
  // comes before that of job 1.
  EXPECT_EQ(order, (std::vector<int>{-2, 1}));
}

TEST(WorkQueueTest, Stop_WaitsForTheRunningJobCancelsTheRestAndCallsEveryCompletion) {
  Multiplexer loop;
  WorkQueue work(&loop, 1, 8);
  // Counted before start(), so the comparison after stop() shows that whatever start() opened has
  // been closed again.
  const int fds_before = tarvex::test::open_fd_count();
  ASSERT_EQ(work.start(), 0);
  Gate gate;
  std::atomic<bool> first_ended{false};
  std::vector<int> order;
  work.submit(
      [&] {
        gate.pass();
        first_ended = true;
      },
      [&](bool r) { order.push_back(r ? 1 : -1); });
  for (int i = 2; i <= 4; ++i) {
    // The completion takes i by value, since the loop variable has changed and gone by the time it
    // is called.
    work.submit([] { ADD_FAILURE() << "a cancelled job ran"; },
                [&order, i](bool r) { order.push_back(r ? i : -i); });
  }
  gate.wait_for(1);
  // The gate opens once stop() has taken the waiting jobs (queued() is safe
  // from any thread); until then the one worker is held by the first job.
  std::thread opener([&] {
    while (work.queued() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate.open();
  });
  work.stop();
  opener.join();
  EXPECT_TRUE(first_ended);
  // Nothing ran the loop in between, so stop() itself called these completions: first the running
  // job's, then those of the cancelled jobs in submission order.
  EXPECT_EQ(order, (std::vector<int>{1, -2, -3, -4}));
  EXPECT_FALSE(work.started());
  EXPECT_EQ(tarvex::test::open_fd_count(), fds_before);
  // Started again, it serves as before.
  ASSERT_EQ(work.start(), 0);
  bool again = false;
  work.submit([] {}, [&](bool r) { again = r; });
  ASSERT_TRUE(run_until(loop, [&] { return again; }));
}

TEST(WorkQueueTest, ForkedChild_StopsItsCopyWithoutWaitingForTheParentsWorkers) {
  Multiplexer loop;
  WorkQueue work(&loop, 2, 8);
  ASSERT_EQ(work.start(), 0);
  Gate gate;
  bool ran = false;
  work.submit([&] { gate.pass(); }, [&](bool r) { ran = r; });
  // Fills the second worker, so that the third job has to wait. It has no completion, and the
  // test's last wait therefore looks at the other two jobs only.
  work.submit([&] { gate.pass(); }, nullptr);
  bool queued_ran = false;
  const uint64_t queued = work.submit([] {}, [&](bool r) { queued_ran = r; });
  gate.wait_for(2);  // both workers are inside a job at the fork, one job waits
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's copy: no worker exists here to join or to finish the job,
    // nor to run one the child would submit; the waiting job is the parent's.
    const bool refused_before = work.submit([] {}, nullptr) == 0 && errno == EPIPE;
    // The cancel must fail in the child even though the job was still waiting at the fork.
    const bool kept = !work.cancel(queued);
    work.stop();
    const bool stopped = !work.started();
    const bool refused = work.submit([] {}, nullptr) == 0 && errno == EPIPE;
    // The exit code is the child's only report. _exit skips destructors and exit handlers, so the
    // copied test run ends here without joining threads the child does not have.
    _exit(refused_before && kept && stopped && refused ? 0 : 1);
  }
  int status = -1;
  pid_t done = 0;
  // Polls for about 5 seconds at most (500 times 10 ms), so a child stuck in stop() becomes a
  // failure and not a hung test.
  for (int i = 0; i < 500 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    // The killed child is still reaped, so no zombie is left for later tests.
    waitpid(child, &status, 0);
    ADD_FAILURE() << "the child's stop() waited for workers that only the parent has";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The parent's queue is untouched: its jobs end and complete.
  gate.open();
  ASSERT_TRUE(run_until(loop, [&] { return ran && queued_ran; }));
  work.stop();
}

TEST(WorkQueueTest, ForkedChildRunningTheLoop_LeavesTheParentsCompletionsToTheParent) {
  Multiplexer loop;
  WorkQueue work(&loop, 1, 8);
  ASSERT_EQ(work.start(), 0);
  Gate gate;
  // Fork gives the child its own copies of both counters: it checks that its copies stay 0, while
  // the parent expects its own to reach 1.
  int before_fork = 0;
  work.submit([] {}, [&](bool) { ++before_fork; });
  // Posted before the fork and not yet run: the child's copy holds it.
  while (work.queued() + work.running() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int after_fork = 0;
  // Held at the gate across the fork, so that this completion is posted only after the child
  // exists.
  work.submit([&] { gate.pass(); }, [&](bool) { ++after_fork; });
  gate.wait_for(1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If the child's loop hangs, the alarm's default action kills it. The parent's waitpid then
    // returns and WIFEXITED is false.
    alarm(5);
    // The child runs its copy of the loop while the parent's completion is
    // posted to the eventfd both share.
    tarvex::test::run_for(loop, 300);
    _exit(before_fork == 0 && after_fork == 0 ? 0 : 1);
  }
  // Opened without waiting for the child, so the completion can be posted while the child is
  // running its loop.
  gate.open();
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child called the parent's completions: " << status;
  EXPECT_TRUE(run_until(
      loop, [&] { return before_fork == 1 && after_fork == 1; }, 2000))
      << "the parent's wake-up was taken by the child";
  work.stop();
  // Checked again after stop(), which must not call a completion the loop has already delivered.
  EXPECT_EQ(before_fork, 1);
  EXPECT_EQ(after_fork, 1);
}

TEST(WorkQueueTest, WorkersBlockEverySignal) {
  Multiplexer loop;
  WorkQueue work(&loop, 1, 1);
  ASSERT_EQ(work.start(), 0);
  // Starts at -1, which tells a job that never stored a result from one that found a signal
  // unblocked (0).
  std::atomic<int> term_blocked{-1};
  bool done = false;
  work.submit(
      [&] {
        sigset_t now;
        // With a null new set the mask is only read, and the first argument has no effect.
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        term_blocked = sigismember(&now, SIGTERM) && sigismember(&now, SIGHUP);
      },
      [&](bool) { done = true; });
  ASSERT_TRUE(run_until(loop, [&] { return done; }));
  EXPECT_EQ(term_blocked, 1);
  // A new thread inherits its creator's mask, so blocking signals for the workers can involve this
  // thread's mask too. This reads it back to see that SIGTERM is not left blocked here.
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGTERM)) << "the creating thread's mask is put back";
}

TEST(WorkQueueTest, FailedThreadCreation_StartsNothingAndLeavesNothingOpen) {
  Multiplexer loop;
  WorkQueue work(&loop, 3, 1);
  const int fds_before = tarvex::test::open_fd_count();
  // Static because a lambda converted to a plain function pointer cannot capture. It is reset for
  // each run, as the value would otherwise last for the whole process.
  static int calls;
  calls = 0;
  // The second worker cannot be created: the first is joined again.
  tarvex::test::ScopedCall fail(
      &tarvex::sys::Calls::pthread_create,
      +[](pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
        // pthread_create returns its error number and does not set errno, so the replacement does
        // the same. Call 1 makes a real thread, call 2 fails with EAGAIN, and start() must turn
        // that into -1 with errno set.
        return ++calls == 2 ? EAGAIN : pthread_create(t, a, f, arg);
      });
  errno = 0;
  EXPECT_EQ(work.start(), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(work.started());
  EXPECT_EQ(tarvex::test::open_fd_count(), fds_before);
}

// Random submits and cancels against a model: every accepted job completes
// exactly once; one whose cancel succeeded never runs, one whose cancel was
// refused had started and so runs; what ran is exactly what started; with
// one worker jobs start and complete in submission order.
TEST(WorkQueueTest, RandomSubmitsAndCancels_MatchTheModel) {
  for (unsigned workers : {1u, 4u}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE("workers " + std::to_string(workers) + " seed " + std::to_string(seed));
      // The seed fixes the stream of random numbers but not the outcome: which submits find the
      // queue full and which cancels come too late depends on the workers' timing.
      std::mt19937 rng(seed);
      Multiplexer loop;
      WorkQueue work(&loop, workers, 16);
      ASSERT_EQ(work.start(), 0);
      // Jobs are known by the test's own number k (the order of the tries).
      std::mutex started_mutex;
      // Up to four workers append to it at once. The other records are used by the test's own
      // thread alone, because completions run there.
      std::vector<int> started;  // guarded by started_mutex
      std::vector<int> accepted;
      std::map<int, uint64_t> id_of;
      std::set<int> cancelled;
      std::set<int> must_run;  // a cancel was refused: it had started
      std::vector<std::pair<int, bool>> completions;
      for (int k = 0; k < 200; ++k) {
        // About three steps in four submit and the rest cancel. The first step has nothing to
        // cancel, so it always submits.
        if (rng() % 4 != 0 || accepted.empty()) {
          const uint64_t id = work.submit(
              [&, k] {
                std::lock_guard<std::mutex> hold(started_mutex);
                started.push_back(k);
              },
              [&, k](bool ran) { completions.emplace_back(k, ran); });
          if (id == 0) {
            // A full queue is the only acceptable reason for a refusal. The number k is then used
            // up without entering accepted, so a completion for it would upset the size check at
            // the end.
            EXPECT_EQ(errno, EAGAIN);
          } else {
            accepted.push_back(k);
            id_of[k] = id;
          }
        } else {
          const int victim = accepted[rng() % accepted.size()];
          // One successful cancel per job is enough for the model; this also skips the loop pass
          // below for this step.
          if (cancelled.count(victim) != 0) continue;
          if (work.cancel(id_of[victim])) {
            // A refused cancel means the job has started, so a later cancel of the same job may
            // not succeed.
            EXPECT_EQ(must_run.count(victim), 0u)
                << "job " << victim << " cancelled after it started";
            cancelled.insert(victim);
          } else {
            must_run.insert(victim);
          }
        }
        // About one step in eight lets the loop deliver what has gathered, so completions arrive
        // both between submits and in the final stop().
        if (rng() % 8 == 0) tarvex::test::run_for(loop, 0);
      }
      // From here on the records are final: stop() has called the remaining completions and ended
      // the workers, so started can be read without its mutex.
      work.stop();

      std::map<int, int> times;
      std::vector<int> ran;
      for (auto& c : completions) {
        ++times[c.first];
        if (c.second) ran.push_back(c.first);
        if (cancelled.count(c.first) != 0) {
          EXPECT_FALSE(c.second) << "cancelled job " << c.first << " ran";
        }
        if (must_run.count(c.first) != 0) {
          EXPECT_TRUE(c.second) << "started job " << c.first << " did not run";
        }
      }
      // Equal sizes together with a count of 1 for each job show that no completion was lost,
      // repeated or made for a refused job.
      EXPECT_EQ(times.size(), accepted.size());
      for (auto& t : times) EXPECT_EQ(t.second, 1) << "job " << t.first;
      std::vector<int> started_sorted = started;
      std::sort(started_sorted.begin(), started_sorted.end());
      std::vector<int> ran_sorted = ran;
      std::sort(ran_sorted.begin(), ran_sorted.end());
      EXPECT_EQ(ran_sorted, started_sorted) << "ran exactly the jobs that started";
      // Several workers may overtake one another, so order is checked for one worker only. Numbers
      // rise with submission, so a list already sorted is in submission order; cancelled jobs
      // appear in neither list.
      if (workers == 1) {
        EXPECT_EQ(started, started_sorted) << "started in submission order";
        EXPECT_EQ(ran, ran_sorted) << "completed in submission order";
      }
    }
  }
}

}  // namespace
