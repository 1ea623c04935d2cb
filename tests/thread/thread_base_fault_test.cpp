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
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "fds.h"
#include "log_capture.h"
#include "sys_fault.h"

namespace {

using tarvex::test::LogCapture;
using tarvex::test::open_fd_count;
using tarvex::test::ScopedCall;
using tarvex::test::wait_for;

// How long the owner waits for the worker before the test counts as stuck.
constexpr auto kStuck = std::chrono::seconds(20);

// A worker whose start can be held back (so its end of the pair is not read)
// and that records every message.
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
    cv_.wait_for(lock, kStuck, [this] { return gate_open_; });
  }
  void on_thread_stop() override {}
  void process_msg(uint8_t msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    msgs_.push_back(msg);
    cv_.notify_all();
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

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_open_ = false;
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

}  // namespace
