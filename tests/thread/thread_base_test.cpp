// SPDX-License-Identifier: Apache-2.0
#include <tarvex/multiplexer.h>
#include <tarvex/thread_base.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"
#include "loop_guard.h"
#include "sigpipe_watch.h"
#include "sys_fault.h"

namespace {

using tarvex::test::LogCapture;
using tarvex::test::open_fd_count;
using tarvex::test::run_loop;
using tarvex::test::ScopedCall;
using tarvex::test::wait_for;
using tarvex::test::with_errno;

// How long a test waits for the other thread before it gives up.
constexpr int kTimeoutMs = 5000;

enum class Hook { kStarting, kStartFailed, kStopped, kThreadStart, kThreadStop, kMsg, kProcess };

struct Call {
  Hook hook;
  pthread_t thread;
  int value;  // the message for kMsg, the byte read for kProcess, else 0
};

// What a hook saw of the object while it ran on the owner's thread.
struct Snapshot {
  bool taken = false;
  bool owner_end_open = false;
  bool worker_end_open = false;
  bool owner_end_nonblocking = false;
  bool worker_end_nonblocking = false;
  bool owner_end_registered = false;
  bool worker_end_registered = false;
};

bool is_open(int fd) {
  return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}
bool is_nonblocking(int fd) {
  return fd >= 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}
bool is_registered(Multiplexer& loop, FdHandler* h) {
  return loop.find_handler(h) < loop.entries.size();
}

// A worker that records every hook call with the calling thread. Worker-side
// hooks can answer through the worker's end so that the owner has something
// to wait on.
class TestThread : public ThreadBase {
 public:
  explicit TestThread(Multiplexer* owner) : ThreadBase(owner) {}
  ~TestThread() override {
    // Keeps a failing test from destroying a running worker.
    if (started) stop();
  }

  // Settings, written by the test before start().
  int starting_result = 0;
  bool echo = false;    // process_msg writes the message back
  int stop_reply = -1;  // on_thread_stop writes this byte back when >= 0
  // The owner's loop ends once process(int) has read this many bytes.
  size_t owner_bytes_wanted = 1;
  // on_thread_start waits until open_gate() when set.
  bool gated = false;

  Snapshot at_starting;
  Snapshot at_start_failed;

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Hook> hooks() const {
    std::vector<Hook> out;
    for (const Call& c : calls()) out.push_back(c.hook);
    return out;
  }
  std::vector<int> values(Hook hook) const {
    std::vector<int> out;
    for (const Call& c : calls())
      if (c.hook == hook) out.push_back(c.value);
    return out;
  }
  size_t count(Hook hook) const { return values(hook).size(); }
  void clear_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }

  void process(int events) override {
    uint8_t byte;
    ssize_t n = ::read(fd, &byte, 1);
    record(Hook::kProcess, n == 1 ? byte : -1);
    last_process_events = events;
    if (n == 1 && ++owner_bytes_read >= owner_bytes_wanted) multiplexer->running = false;
  }
  int on_starting() override {
    at_starting = snapshot();
    record(Hook::kStarting, 0);
    return starting_result;
  }
  void on_start_failed() override {
    at_start_failed = snapshot();
    record(Hook::kStartFailed, 0);
  }
  void on_stopped() override { record(Hook::kStopped, 0); }
  void on_thread_start() override {
    record(Hook::kThreadStart, static_cast<int>(syscall(SYS_gettid)));
    if (gated) {
      std::unique_lock<std::mutex> lock(mutex_);
      gate_cv_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [this] { return gate_open_; });
    }
  }
  void on_thread_stop() override {
    record(Hook::kThreadStop, 0);
    if (stop_reply >= 0) reply(static_cast<uint8_t>(stop_reply));
  }
  void process_msg(uint8_t msg) override {
    record(Hook::kMsg, msg);
    if (echo) reply(msg);
  }

  int last_process_events = 0;
  size_t owner_bytes_read = 0;

 private:
  void record(Hook hook, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({hook, pthread_self(), value});
  }
  void reply(uint8_t byte) { ASSERT_EQ(::write(notifier.fd, &byte, 1), 1); }
  Snapshot snapshot() {
    Snapshot s;
    s.taken = true;
    s.owner_end_open = is_open(fd);
    s.worker_end_open = is_open(notifier.fd);
    s.owner_end_nonblocking = is_nonblocking(fd);
    s.worker_end_nonblocking = is_nonblocking(notifier.fd);
    s.owner_end_registered = is_registered(*multiplexer, this);
    s.worker_end_registered = is_registered(loop, &notifier);
    return s;
  }

  mutable std::mutex mutex_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
  std::vector<Call> calls_;
};

// Reads one byte that the worker side wrote, waiting for it on the owner's end.
int read_reply(int fd) {
  if ((wait_for(fd, POLLIN, kTimeoutMs) & POLLIN) == 0) return -1;
  uint8_t byte;
  return ::read(fd, &byte, 1) == 1 ? byte : -1;
}

// Whether a thread of this process is still listed by the kernel.
bool thread_listed(int tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// A joined thread can stay listed in /proc for a moment while the kernel (or
// an emulator running the test) finishes its exit, so this waits until none of
// the given threads is listed. Threads are told apart by id rather than by a
// count, because runtimes such as sanitizers or qemu start helper threads of
// their own at times of their choosing.
bool threads_gone(const std::vector<int>& tids) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  for (int tid : tids) {
    while (thread_listed(tid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

class ThreadBaseTest : public ::testing::Test {
 protected:
  void expect_stopped_state() {
    EXPECT_EQ(t.started, 0);
    EXPECT_EQ(t.fd, -1);
    EXPECT_EQ(t.notifier.fd, -1);
    EXPECT_FALSE(is_registered(owner, &t));
    EXPECT_FALSE(is_registered(t.loop, &t.notifier));
  }

  Multiplexer owner;
  TestThread t{&owner};
};

TEST_F(ThreadBaseTest, Messages_ReachProcessMsgInOrder_AndEveryHookRunsOnItsThread) {
  pthread_t owner_thread = pthread_self();
  ASSERT_EQ(t.start(), 0);
  pthread_t worker = t.thread;
  EXPECT_EQ(t.started, 1);
  EXPECT_EQ(t.send_msg(5), 0);
  EXPECT_EQ(t.send_msg(7), 0);
  ASSERT_EQ(t.stop(), 0);

  std::vector<Call> calls = t.calls();
  std::vector<Hook> expected = {Hook::kStarting, Hook::kThreadStart, Hook::kMsg,
                                Hook::kMsg,      Hook::kThreadStop,  Hook::kStopped};
  ASSERT_EQ(t.hooks(), expected);
  EXPECT_EQ(t.values(Hook::kMsg), (std::vector<int>{5, 7}));
  EXPECT_FALSE(pthread_equal(worker, owner_thread));
  for (const Call& c : calls) {
    bool on_worker =
        c.hook == Hook::kThreadStart || c.hook == Hook::kMsg || c.hook == Hook::kThreadStop;
    SCOPED_TRACE(static_cast<int>(c.hook));
    EXPECT_TRUE(pthread_equal(c.thread, on_worker ? worker : owner_thread));
  }
  ASSERT_TRUE(t.at_starting.taken);
  EXPECT_TRUE(t.at_starting.owner_end_open);
  EXPECT_TRUE(t.at_starting.worker_end_open);
  EXPECT_TRUE(t.at_starting.owner_end_registered);
  EXPECT_TRUE(t.at_starting.worker_end_registered);
  EXPECT_TRUE(t.at_starting.owner_end_nonblocking);
  EXPECT_TRUE(t.at_starting.worker_end_nonblocking);
  expect_stopped_state();
}

TEST_F(ThreadBaseTest, Stop_WithMessagesQueuedBeforeTheStopByte_HandsThemToProcessMsgFirst) {
  t.gated = true;  // the worker waits before its loop, so every byte queues up
  ASSERT_EQ(t.start(), 0);
  for (uint8_t m : {1, 2, 3, 250}) ASSERT_EQ(t.send_msg(m), 0);
  ASSERT_EQ(t.send_msg(0), 0);
  ASSERT_EQ(t.send_msg(9), 0);  // behind the stop byte: never read
  t.open_gate();
  ASSERT_EQ(t.stop(), 0);

  std::vector<Hook> expected = {Hook::kStarting,   Hook::kThreadStart, Hook::kMsg,
                                Hook::kMsg,        Hook::kMsg,         Hook::kMsg,
                                Hook::kThreadStop, Hook::kStopped};
  EXPECT_EQ(t.hooks(), expected);
  EXPECT_EQ(t.values(Hook::kMsg), (std::vector<int>{1, 2, 3, 250}));
}

TEST_F(ThreadBaseTest, WorkerReply_ReachesProcessOnTheOwnersLoop) {
  t.echo = true;
  t.owner_bytes_wanted = 2;
  ASSERT_EQ(t.start(), 0);
  ASSERT_EQ(t.send_msg(41), 0);
  ASSERT_EQ(t.send_msg(42), 0);
  ASSERT_TRUE(run_loop(owner));

  std::vector<Call> replies;
  for (const Call& c : t.calls())
    if (c.hook == Hook::kProcess) replies.push_back(c);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].value, 41);
  EXPECT_EQ(replies[1].value, 42);
  for (const Call& c : replies) EXPECT_TRUE(pthread_equal(c.thread, pthread_self()));
  EXPECT_TRUE(t.last_process_events & POLLIN);
  ASSERT_EQ(t.stop(), 0);
}

TEST_F(ThreadBaseTest, StartTwice_ReturnsMinusOneSilently_AndTheFirstWorkerKeepsRunning) {
  t.echo = true;
  ASSERT_EQ(t.start(), 0);
  pthread_t worker = t.thread;
  int owner_end = t.fd;
  int worker_end = t.notifier.fd;
  int fds = open_fd_count();
  {
    LogCapture log;
    EXPECT_EQ(t.start(), -1);
    EXPECT_TRUE(log.texts().empty());
  }
  EXPECT_EQ(t.started, 1);
  EXPECT_TRUE(pthread_equal(t.thread, worker));
  EXPECT_EQ(t.fd, owner_end);
  EXPECT_EQ(t.notifier.fd, worker_end);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(t.count(Hook::kStarting), 1u);

  ASSERT_EQ(t.send_msg(77), 0);
  ASSERT_TRUE(run_loop(owner));
  EXPECT_EQ(t.values(Hook::kProcess), std::vector<int>{77});
  ASSERT_EQ(t.stop(), 0);
  EXPECT_EQ(t.count(Hook::kThreadStart), 1u);
}

TEST_F(ThreadBaseTest, WhenStopped_StopAndSendMsgReturnMinusOne) {
  errno = 0;
  EXPECT_EQ(t.stop(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(t.send_msg(1), -1);
  EXPECT_TRUE(t.hooks().empty());

  ASSERT_EQ(t.start(), 0);
  ASSERT_EQ(t.stop(), 0);
  t.clear_calls();
  EXPECT_EQ(t.stop(), -1);
  EXPECT_EQ(t.send_msg(1), -1);
  EXPECT_TRUE(t.hooks().empty());
  expect_stopped_state();
}

TEST_F(ThreadBaseTest, SendMsgZero_EndsTheWorker_WhileStartedStaysAndStopStillSucceeds) {
  t.stop_reply = 0xEE;
  ASSERT_EQ(t.start(), 0);
  ASSERT_EQ(t.send_msg(0), 0);
  // on_thread_stop answers just before the worker's loop ends.
  ASSERT_EQ(read_reply(t.fd), 0xEE);
  EXPECT_TRUE(threads_gone(t.values(Hook::kThreadStart))) << "the worker is still running";
  EXPECT_EQ(t.started, 1);
  EXPECT_TRUE(is_open(t.fd));
  EXPECT_TRUE(is_open(t.notifier.fd));
  EXPECT_TRUE(is_registered(owner, &t));
  EXPECT_TRUE(is_registered(t.loop, &t.notifier));
  // Nobody reads any more, and the worker has said so: a message fails at once
  // (and raises no SIGPIPE) instead of waiting in the pair for nobody.
  errno = 0;
  EXPECT_EQ(t.send_msg(5), -1);
  EXPECT_EQ(errno, EPIPE);

  ASSERT_EQ(t.stop(), 0);
  std::vector<Hook> expected = {Hook::kStarting, Hook::kThreadStart, Hook::kThreadStop,
                                Hook::kStopped};
  EXPECT_EQ(t.hooks(), expected);
  expect_stopped_state();
}

TEST_F(ThreadBaseTest, OnStartingNonzero_CancelsTheStartLeavingNothingOpen_AndALaterStartWorks) {
  int fds = open_fd_count();
  t.starting_result = 1;
  {
    LogCapture log;
    EXPECT_EQ(t.start(), -1);
    EXPECT_TRUE(log.texts().empty());
  }
  EXPECT_EQ(t.hooks(), std::vector<Hook>{Hook::kStarting});
  EXPECT_TRUE(t.at_starting.owner_end_registered);
  EXPECT_TRUE(t.at_starting.worker_end_registered);
  expect_stopped_state();
  EXPECT_EQ(open_fd_count(), fds);

  t.starting_result = 0;
  t.echo = true;
  t.clear_calls();
  ASSERT_EQ(t.start(), 0);
  ASSERT_EQ(t.send_msg(3), 0);
  EXPECT_EQ(read_reply(t.fd), 3);
  ASSERT_EQ(t.stop(), 0);
  EXPECT_EQ(open_fd_count(), fds);
}

// The fcntl stand-in fails one chosen call and passes the others on.
int g_fcntl_calls = 0;
int g_fcntl_fail_at = 0;
int g_fcntl_errno = 0;
int counting_fcntl(int fd, int cmd, long arg) {
  if (++g_fcntl_calls == g_fcntl_fail_at) {
    errno = g_fcntl_errno;
    return -1;
  }
  return tarvex::sys::kRealCalls.fcntl(fd, cmd, arg);
}

TEST_F(ThreadBaseTest, StartFailure_LogsTheExactLine_LeavesNothingOpen_AndALaterStartWorks) {
  struct Case {
    const char* name;
    int fcntl_fail_at;  // 0: socketpair fails instead; fcntl calls go F_GETFL,
                        // F_SETFL for sk[0], then the same for sk[1]
    int err;
    std::string head;
  };
  const Case cases[] = {
      {"socketpair", 0, EMFILE, "start: socketpair failed."},
      {"get flags of sk[0]", 1, EBADF, "start: sk[0] can't set nonblock flag."},
      {"set flags of sk[0]", 2, EINVAL, "start: sk[0] can't set nonblock flag."},
      {"get flags of sk[1]", 3, EBADF, "start: sk[1] can't set nonblock flag."},
      {"set flags of sk[1]", 4, EPERM, "start: sk[1] can't set nonblock flag."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.clear_calls();
    int fds = open_fd_count();
    LogCapture log;
    int result;
    int err;
    if (c.fcntl_fail_at == 0) {
      static int socketpair_errno;
      socketpair_errno = c.err;
      ScopedCall fail(
          &tarvex::sys::Calls::socketpair, +[](int, int, int, int*) {
            errno = socketpair_errno;
            return -1;
          });
      result = t.start();
      err = errno;
    } else {
      g_fcntl_calls = 0;
      g_fcntl_fail_at = c.fcntl_fail_at;
      g_fcntl_errno = c.err;
      ScopedCall fail(&tarvex::sys::Calls::fcntl, &counting_fcntl);
      result = t.start();
      err = errno;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, c.err);
    std::vector<tarvex::test::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, with_errno(c.head, c.err));
    EXPECT_EQ(lines[0].prio, 6);
    EXPECT_EQ(lines[0].tag, "libtarvex");
    EXPECT_TRUE(t.hooks().empty());
    expect_stopped_state();
    EXPECT_EQ(open_fd_count(), fds);
  }
  t.echo = true;
  ASSERT_EQ(t.start(), 0);
  ASSERT_EQ(t.send_msg(8), 0);
  EXPECT_EQ(read_reply(t.fd), 8);
  ASSERT_EQ(t.stop(), 0);
}

TEST_F(ThreadBaseTest, PthreadCreateFailure_CallsOnStartFailedWhileBothEndsAreOpenAndRegistered) {
  int fds = open_fd_count();
  {
    LogCapture log;
    ScopedCall fail(
        &tarvex::sys::Calls::pthread_create,
        +[](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    errno = 0;
    EXPECT_EQ(t.start(), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(log.texts().empty());
  }
  EXPECT_EQ(t.hooks(), (std::vector<Hook>{Hook::kStarting, Hook::kStartFailed}));
  for (const Call& c : t.calls()) EXPECT_TRUE(pthread_equal(c.thread, pthread_self()));
  const Snapshot& s = t.at_start_failed;
  ASSERT_TRUE(s.taken);
  EXPECT_TRUE(s.owner_end_open);
  EXPECT_TRUE(s.worker_end_open);
  EXPECT_TRUE(s.owner_end_registered);
  EXPECT_TRUE(s.worker_end_registered);
  expect_stopped_state();
  EXPECT_EQ(open_fd_count(), fds);

  t.clear_calls();
  ASSERT_EQ(t.start(), 0);
  ASSERT_EQ(t.stop(), 0);
  EXPECT_EQ(t.count(Hook::kThreadStart), 1u);
  EXPECT_EQ(t.count(Hook::kStartFailed), 0u);
}

TEST_F(ThreadBaseTest, StartStopCycles_RunTheWorkerEachTime_AndLeaveNoDescriptorOrThreadBehind) {
  constexpr int kCycles = 1000;
  int fds = open_fd_count();
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(t.start(), 0) << "cycle " << i;
    ASSERT_EQ(t.send_msg(static_cast<uint8_t>(i % 255 + 1)), 0) << "cycle " << i;
    ASSERT_EQ(t.stop(), 0) << "cycle " << i;
  }
  // Each new worker ran its loop: the message of every cycle was handled.
  EXPECT_EQ(t.count(Hook::kThreadStart), static_cast<size_t>(kCycles));
  EXPECT_EQ(t.count(Hook::kMsg), static_cast<size_t>(kCycles));
  EXPECT_EQ(t.count(Hook::kThreadStop), static_cast<size_t>(kCycles));
  EXPECT_EQ(t.count(Hook::kStopped), static_cast<size_t>(kCycles));
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(threads_gone(t.values(Hook::kThreadStart))) << "a worker thread is still running";
  expect_stopped_state();
}

// on_stopped() is stop()'s last step: the object is stopped by then, so the
// hook may start it again or destroy it.
class SelfEndingThread : public ThreadBase {
 public:
  using ThreadBase::ThreadBase;
  void process(int) override {}
  int on_starting() override { return 0; }
  void on_start_failed() override {}
  void on_stopped() override {
    seen_started = started;
    if (restart) {
      restart = false;
      restarted = start();
      return;
    }
    if (destroy) delete this;
  }
  void on_thread_start() override {}
  void on_thread_stop() override {}
  void process_msg(uint8_t) override {}

  int seen_started = -1;
  bool restart = false;
  int restarted = -1;
  bool destroy = false;
};

TEST(ThreadBaseStopTest, OnStopped_SeesTheObjectStoppedAndMayRestartOrDestroyIt) {
  Multiplexer owner;
  const int fds = open_fd_count();
  {
    SelfEndingThread t(&owner);
    t.restart = true;
    ASSERT_EQ(t.start(), 0);
    ASSERT_EQ(t.stop(), 0);
    EXPECT_EQ(t.seen_started, 0);
    EXPECT_EQ(t.restarted, 0);
    EXPECT_EQ(t.started, 1);
    ASSERT_EQ(t.stop(), 0);
  }
  // Destroyed in the hook: stop() writes nothing afterwards (ASan, valgrind).
  auto* t = new SelfEndingThread(&owner);
  t->destroy = true;
  ASSERT_EQ(t->start(), 0);
  EXPECT_EQ(t->stop(), 0);
  EXPECT_EQ(open_fd_count(), fds);
}

// A worker that only says it has started, so that destroying it while it runs
// touches nothing of the derived class and the assertion is the first fault.
class BareThread : public ThreadBase {
 public:
  using ThreadBase::ThreadBase;
  void process(int) override {}
  int on_starting() override { return 0; }
  void on_start_failed() override {}
  void on_stopped() override {}
  void on_thread_start() override {
    uint8_t byte = 's';
    if (::write(notifier.fd, &byte, 1) != 1) ADD_FAILURE() << "write: " << strerror(errno);
  }
  void on_thread_stop() override {}
  void process_msg(uint8_t) override {}
};

TEST(ThreadBaseDeathTest, DestroyingAStartedThread_LogsALineNamingItAndAbortsInEveryBuild) {
  // Death test suites run before the others, so the process still has one
  // thread and a plain fork is safe. The "threadsafe" style would re-run the
  // program through clone(), whose child ThreadSanitizer cannot run.
  GTEST_FLAG_SET(death_test_style, "fast");
  if (tarvex::test::under_valgrind()) {
    GTEST_SKIP() << "under valgrind the forked child's abort, with its worker blocked in poll, "
                    "can leave valgrind yielding for ever instead of ending the child";
  }
  Multiplexer owner;
  auto* t = new BareThread(&owner);
  char name[32];
  snprintf(name, sizeof name, "%p", static_cast<void*>(t));
  EXPECT_DEATH(
      {
        // Once the worker has answered it sits in poll and calls no hook.
        if (t->start() == 0 && read_reply(t->fd) == 's') delete t;
      },
      std::string("~ThreadBase: ThreadBase ") + name +
          " destroyed while its worker runs: a started ThreadBase must be stopped before it is "
          "destroyed");
  delete t;  // never started here: the child started it
}

// ------------------------------------------------- control channel failing

// ThreadBase when its control channel fails: a full socket pair refuses
// messages and the stop byte, and the worker's read of a control byte finds
// nothing or fails. Nothing may be logged, the object stays started with its
// worker running, and everything is released once stop() succeeds.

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
    // Only drains: nothing to read (EAGAIN) is as good as a byte.
    uint8_t b;
    const ssize_t ignored = ::read(fd, &b, 1);
    (void)ignored;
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
