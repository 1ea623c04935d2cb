// SPDX-License-Identifier: Apache-2.0
// ThreadBase when its control channel fails: a full socket pair refuses
// messages and the stop byte, and the worker's read of a control byte finds
// nothing or fails. Nothing may be logged, the object stays started with its
// worker running, and everything is released once stop() succeeds.
#include <tarvex/multiplexer.h>
#include <tarvex/thread_base.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fds.h"
#include "log_capture.h"
#include "sigpipe_watch.h"
#include "sys_fault.h"

namespace {

using tarvex::test::LogCapture;
using tarvex::test::open_fd_count;
using tarvex::test::ScopedCall;
using tarvex::test::wait_for;

// How long the owner waits for the worker before the test counts as stuck.
constexpr auto kStuck = std::chrono::seconds(20);

// A worker whose start can be held back (so its end of the pair is not read)
// and that records every message. It can also leave its loop by itself, as a
// worker-side handler may: right after its start, or on message `leave_msg`.

class Worker : public ThreadBase {
 public:
  explicit Worker(Multiplexer* owner) : ThreadBase(owner) {}
  ~Worker() override {
    open_gate();
    if (started) stop();
  }

  void process(int) override {
    uint8_t b;
    (void)::read(fd, &b, 1);
  }
  int on_starting() override { return 0; }
  void on_start_failed() override {}
  void on_stopped() override { ++stopped; }
  void on_thread_start() override {
    std::unique_lock<std::mutex> lock(mutex_);
    tid_ = static_cast<int>(syscall(SYS_gettid));
    cv_.wait_for(lock, kStuck, [this] { return gate_open_; });
    if (leave_at_start_) loop.running = false;
  }
  void on_thread_stop() override {}
  void process_msg(uint8_t msg) override {
    if (msg == leave_msg) loop.running = false;
    std::lock_guard<std::mutex> lock(mutex_);
    msgs_.push_back(msg);
    cv_.notify_all();
  }

  void leave_at_start() {
    std::lock_guard<std::mutex> lock(mutex_);
    leave_at_start_ = true;
  }
  // Waits until the worker thread has ended (the kernel no longer lists it).
  bool wait_gone() {
    auto deadline = std::chrono::steady_clock::now() + kStuck;
    for (;;) {
      int tid;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tid = tid_;
      }
      if (tid != 0 && access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0)
        return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` messages have arrived and returns them.
  std::vector<uint8_t> wait_msgs(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kStuck, [&] { return msgs_.size() >= n; });
    return msgs_;
  }

  int stopped = 0;
  int leave_msg = -1;  // set before start()

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_open_ = false;
  bool leave_at_start_ = false;
  int tid_ = 0;
  std::vector<uint8_t> msgs_;
};

bool is_open(int fd) {
  return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

TEST(ThreadBaseFaultTest, FullPair_RefusesMessagesAndTheStopByte_WorkerRunsOnAndALaterStopWorks) {
  Multiplexer owner;
  const int fds = open_fd_count();
  LogCapture log;
  {
    Worker w(&owner);
    ASSERT_EQ(w.start(), 0);
    // The worker is held in on_thread_start, so nothing reads its end: the
    // non-blocking pair fills up and a message is refused with EAGAIN.
    size_t sent = 0;
    while (w.send_msg(static_cast<uint8_t>(sent % 255 + 1)) == 0) ++sent;
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_GT(sent, 0u);

    EXPECT_EQ(w.stop(), -1);
    EXPECT_EQ(w.started, 1);
    EXPECT_TRUE(is_open(w.fd));
    EXPECT_TRUE(is_open(w.notifier.fd));
    EXPECT_LT(owner.find_handler(&w), owner.entries.size());
    EXPECT_EQ(w.stopped, 0);

    // Once the worker runs it takes every byte that was accepted, in order;
    // the refused ones are lost.
    w.open_gate();
    std::vector<uint8_t> got = w.wait_msgs(sent);
    ASSERT_EQ(got.size(), sent);
    for (size_t i = 0; i < sent; ++i) ASSERT_EQ(got[i], i % 255 + 1) << "message " << i;

    ASSERT_NE(wait_for(w.fd, POLLOUT) & POLLOUT, 0);
    EXPECT_EQ(w.stop(), 0);
    EXPECT_EQ(w.started, 0);
    EXPECT_EQ(w.stopped, 1);
    EXPECT_EQ(w.fd, -1);
    EXPECT_EQ(w.notifier.fd, -1);
    EXPECT_EQ(owner.find_handler(&w), owner.entries.size());
    EXPECT_EQ(w.wait_msgs(sent).size(), sent);  // nothing more arrived
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(open_fd_count(), fds);
}

// The worker's reads of control bytes, scripted: end of stream, an error and
// "nothing there" come first, then the real read.
std::atomic<int> g_reads{0};
ssize_t failing_then_real_read(int fd, void* buf, size_t n) {
  switch (g_reads++) {
    case 0:
      return 0;
    case 1:
      errno = EIO;
      return -1;
    case 2:
      errno = EAGAIN;
      return -1;
    default:
      return tarvex::sys::kRealCalls.read(fd, buf, n);
  }
}

TEST(ThreadBaseFaultTest,
     WorkersReadFindingNothingOrFailing_IsRetriedOnTheNextReportAndLosesNothing) {
  Multiplexer owner;
  const int fds = open_fd_count();
  LogCapture log;
  g_reads = 0;
  {
    // Installed before the worker exists and removed after it is joined.
    ScopedCall reads(&tarvex::sys::Calls::read, &failing_then_real_read);
    Worker w(&owner);
    w.open_gate();
    ASSERT_EQ(w.start(), 0);
    ASSERT_EQ(w.send_msg(5), 0);
    ASSERT_EQ(w.send_msg(7), 0);
    EXPECT_EQ(w.wait_msgs(2), (std::vector<uint8_t>{5, 7}));
    EXPECT_EQ(g_reads.load(), 5);  // three that found nothing, then one per byte
    ASSERT_EQ(w.stop(), 0);
    EXPECT_EQ(w.stopped, 1);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(open_fd_count(), fds);
}

// Reads and drops what waits in the worker's end once the worker has ended, so
// that the old stop() (which needs room for its byte) can still end the test.
void drain_worker_end(Worker& w) {
  uint8_t sink[512];
  while (::read(w.notifier.fd, sink, sizeof sink) > 0) {
  }
}

TEST(ThreadBaseFaultTest, WorkerThatLeftItsLoopByItself_RefusesMessagesAndIsJoinedByStop) {
  struct Case {
    const char* what;
    bool fill_first;  // fill the pair while the worker is held, then let it leave
  };
  const Case cases[] = {
      {"a handler of its own ends the loop, then the owner sends", false},
      {"the pair is full when the worker leaves without reading", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Multiplexer owner;
    const int fds = open_fd_count();
    LogCapture log;
    Worker w(&owner);
    w.leave_msg = 200;
    ASSERT_EQ(w.start(), 0);
    if (c.fill_first) {
      while (w.send_msg(1) == 0) {
      }
      ASSERT_EQ(errno, EAGAIN);
      w.leave_at_start();
      w.open_gate();
    } else {
      w.open_gate();
      ASSERT_EQ(w.send_msg(200), 0);
    }
    ASSERT_TRUE(w.wait_gone()) << "the worker did not leave its loop";

    // An owner that does not know goes on sending: each message fails at once,
    // none waits in the pair for nobody, and none raises SIGPIPE.
    tarvex::test::SigpipeWatch watch;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
      errno = 0;
      if (w.send_msg(static_cast<uint8_t>(i % 199 + 1)) == -1 && errno == EPIPE) ++refused;
    }
    EXPECT_EQ(refused, 300);

    int stopped = w.stop();
    EXPECT_FALSE(watch.raised());
    EXPECT_EQ(stopped, 0) << "stop() cannot end a worker that no longer serves";
    if (stopped != 0) {
      drain_worker_end(w);
      ASSERT_EQ(w.stop(), 0);
    }
    EXPECT_EQ(w.started, 0);
    EXPECT_EQ(w.stopped, 1);
    EXPECT_EQ(w.fd, -1);
    EXPECT_EQ(w.notifier.fd, -1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST(ThreadBaseFaultTest, JoinFailing_LeavesTheObjectStartedWithTheJoinsError_AndALaterStopWorks) {
  Multiplexer owner;
  const int fds = open_fd_count();
  Worker w(&owner);
  w.open_gate();
  {
    // Put in before the worker exists and taken out once it has ended.
    ScopedCall fail(
        &tarvex::sys::Calls::pthread_join, +[](pthread_t, void**) { return EDEADLK; });
    ASSERT_EQ(w.start(), 0);
    errno = 0;
    EXPECT_EQ(w.stop(), -1);
    EXPECT_EQ(errno, EDEADLK);
    // The stop byte went out: the worker ends.
    ASSERT_TRUE(w.wait_gone());
  }
  EXPECT_EQ(w.started, 1);
  EXPECT_EQ(w.stopped, 0);
  EXPECT_TRUE(is_open(w.fd));
  EXPECT_TRUE(is_open(w.notifier.fd));
  // The next stop() joins it.
  EXPECT_EQ(w.stop(), 0);
  EXPECT_EQ(w.stopped, 1);
  EXPECT_EQ(open_fd_count(), fds);
}

}  // namespace
