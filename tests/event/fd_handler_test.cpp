// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_buffer.h>
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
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
using tarvex::test::Pipe;
using tarvex::test::ScopedCall;
using tarvex::test::SocketPair;
using tarvex::test::with_errno;

// How late a statistics period may end on a loaded machine (valgrind, qemu).
// Periods are never allowed to end early.
constexpr int64_t kLateToleranceMs = 250;

class Handler : public FdHandler {
 public:
  Handler(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  void process(int events) override {
    if (on_process) on_process(events);
  }
  void rate_stat() override {
    if (on_rate) on_rate();
  }
  std::function<void(int)> on_process;
  std::function<void()> on_rate;
};

std::string bytes_of(const DataBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data) + b.offset, b.length);
}

std::string drain(int fd) {
  std::string out;
  char chunk[65536];
  while (tarvex::test::wait_for(fd, POLLIN, 0) & POLLIN) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// A buffer of `capacity` bytes holding `text` as its unread bytes at `offset`,
// with different bytes around it.
std::unique_ptr<DataBuffer> buffer_with(const std::string& text, size_t offset, size_t capacity) {
  std::unique_ptr<DataBuffer> b(alloc_data_buf(capacity));
  memset(b->data, '#', capacity);
  memcpy(b->data + offset, text.data(), text.size());
  b->offset = offset;
  b->length = text.size();
  return b;
}

int64_t boottime_ns() {
  timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t ns_of(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void expect_one_line(const LogCapture& log, const std::string& text) {
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].prio, 6);
  EXPECT_EQ(lines[0].tag, "libtarvex");
  EXPECT_EQ(lines[0].text, text);
}

// -------------------------------------------------------------- basics

TEST(FdHandlerTest, NewHandler_HoldsItsArgumentsWithStatisticsOffAndIsNotRegistered) {
  Multiplexer m;
  Handler h(-1, &m);
  EXPECT_EQ(h.fd, -1);
  EXPECT_EQ(h.multiplexer, &m);
  EXPECT_EQ(h.rate_period, 3000u);
  EXPECT_EQ(h.rate_timer, nullptr);
  EXPECT_EQ(h.rate_bytes, 0u);
  EXPECT_TRUE(m.entries.empty());
  EXPECT_TRUE(m.timers.timer_list.empty());
}

int g_close_calls = 0;
int counting_close(int fd) {
  ++g_close_calls;
  return ::close(fd);
}
int close_then_fail(int fd) {
  ++g_close_calls;
  ::close(fd);
  errno = EIO;
  return -1;
}

TEST(FdHandlerTest, Close_ClosesOnceSetsMinusOneAndReportsCloseResult) {
  Multiplexer m;
  Pipe p;
  g_close_calls = 0;
  {
    ScopedCall seam(&tarvex::sys::Calls::close, &counting_close);
    Handler none(-1, &m);
    EXPECT_EQ(none.close(), 0);
    EXPECT_EQ(g_close_calls, 0);

    Handler h(dup(p.r), &m);
    const int fd = h.fd;
    EXPECT_EQ(h.close(), 0);
    EXPECT_EQ(h.fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // really closed
    EXPECT_EQ(h.close(), 0);            // second close: nothing to close
    EXPECT_EQ(g_close_calls, 1);
  }
  ScopedCall seam(&tarvex::sys::Calls::close, &close_then_fail);
  Handler failing(dup(p.r), &m);
  errno = 0;
  EXPECT_EQ(failing.close(), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(failing.fd, -1);
  EXPECT_EQ(g_close_calls, 2);
}

// ---------------------------------------------------------------- write

// write(2) as scripted: a positive step writes at most that many bytes for
// real, 0 returns 0, a negative step fails with errno -step. Past the end of
// the script the last step repeats.
std::vector<int> g_script;
std::vector<size_t> g_asked;
std::vector<ssize_t> g_taken;
ssize_t scripted_write(int fd, const void* buf, size_t count) {
  int step = g_script[std::min(g_asked.size(), g_script.size() - 1)];
  g_asked.push_back(count);
  ssize_t n = 0;
  if (step < 0) {
    errno = -step;
    n = -1;
  } else if (step > 0) {
    n = ::write(fd, buf, std::min(count, static_cast<size_t>(step)));
  }
  g_taken.push_back(n);
  return n;
}

TEST(FdHandlerWriteTest, Write_TakesPiecesUntilDoneOrEndsAtFailureWithTheWriteErrorLine) {
  const std::string text = "0123456789abcdefghij";  // 20 bytes
  struct Case {
    const char* what;
    std::vector<int> script;
    ssize_t result;
    size_t calls;
    int err;  // 0: no log line
  };
  const std::vector<int> seven_zeros(7, 0);
  std::vector<int> zeros_then_all = seven_zeros;
  zeros_then_all.push_back(100);
  std::vector<int> reset = {3};
  reset.insert(reset.end(), seven_zeros.begin(), seven_zeros.end());
  reset.push_back(3);
  reset.insert(reset.end(), seven_zeros.begin(), seven_zeros.end());
  reset.push_back(100);
  const Case cases[] = {
      {"pieces of 3 bytes", {3}, 20, 7, 0},
      {"pieces of 7 bytes", {7}, 20, 3, 0},
      {"all at once", {100}, 20, 1, 0},
      {"fails after some bytes", {4, 4, -EPIPE}, 8, 3, EPIPE},
      {"fails at once", {-EBADF}, -1, 1, EBADF},
      {"EAGAIN is an error like any other", {5, -EAGAIN}, 5, 2, EAGAIN},
      {"an interrupted write is resumed", {-EINTR, 4, -EINTR, -EINTR, 100}, 20, 5, 0},
      {"write keeps taking 0 bytes", {0}, -1, 8, EIO},
      {"0 bytes after some progress", {6, 0}, 6, 9, EIO},
      {"seven 0-byte results, then progress", zeros_then_all, 20, 8, 0},
      {"the 0-byte count starts again after progress", reset, 20, 17, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Multiplexer m;
    Pipe p;
    Handler h(dup(p.w), &m);
    auto buf = buffer_with(text, 5, 40);
    g_script = c.script;
    g_asked.clear();
    g_taken.clear();
    LogCapture log;
    ssize_t result;
    int err_after;
    {
      ScopedCall seam(&tarvex::sys::Calls::write, &scripted_write);
      errno = 0;
      result = h.write(*buf);
      err_after = errno;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(g_asked.size(), c.calls);
    // Each call asks for the rest: what was written so far is never resent.
    size_t sent = 0;
    for (size_t i = 0; i < g_asked.size(); ++i) {
      EXPECT_EQ(g_asked[i], text.size() - sent);
      if (g_taken[i] > 0) sent += static_cast<size_t>(g_taken[i]);
    }
    std::string got = drain(p.r);
    EXPECT_EQ(got, text.substr(0, c.result < 0 ? 0 : static_cast<size_t>(c.result)));
    if (c.err == 0) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      expect_one_line(log, with_errno("write: write error " + std::to_string(c.err), c.err));
      EXPECT_EQ(err_after, c.err);
    }
    // The buffer is left as it was.
    EXPECT_EQ(buf->offset, 5u);
    EXPECT_EQ(buf->length, text.size());
    EXPECT_EQ(bytes_of(*buf), text);
  }
}

int g_write_calls = 0;
ssize_t counting_write(int fd, const void* buf, size_t count) {
  ++g_write_calls;
  return ::write(fd, buf, count);
}

TEST(FdHandlerWriteTest, Write_OfEmptyBuffer_IsMinusOneWithoutSystemCallOrLogLine) {
  Multiplexer m;
  Pipe p;
  Handler h(dup(p.w), &m);
  auto buf = buffer_with("", 3, 16);
  ScopedCall seam(&tarvex::sys::Calls::write, &counting_write);
  LogCapture log;
  g_write_calls = 0;
  errno = 0;
  EXPECT_EQ(h.write(*buf), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(g_write_calls, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(FdHandlerWriteTest, Write_ToRealDescriptors_ReturnsWhatTheKernelTook) {
  Multiplexer m;
  LogCapture log;

  // A blocking pipe takes a buffer far larger than its capacity while a reader
  // empties it.
  {
    Pipe p;
    Handler h(dup(p.w), &m);
    std::string text(1 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + (i >> 12));
    auto buf = buffer_with(text, 100, text.size() + 200);
    std::string got;
    std::thread reader([&] {
      char chunk[8192];
      ssize_t n;
      while ((n = ::read(p.r, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
    });
    EXPECT_EQ(h.write(*buf), static_cast<ssize_t>(text.size()));
    h.close();
    tarvex::test::close_fd(p.w);
    reader.join();
    EXPECT_TRUE(got == text) << "the bytes arrived changed or out of order";
    EXPECT_TRUE(log.lines().empty());
  }

  // A non-blocking socket with a full queue ends the call with what it took.
  {
    SocketPair s;
    ASSERT_EQ(fcntl(s.a, F_SETFL, fcntl(s.a, F_GETFL) | O_NONBLOCK), 0);
    Handler h(dup(s.a), &m);
    std::string text(8 << 20, 'q');
    for (size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('a' + i % 26);
    auto buf = buffer_with(text, 0, text.size());
    ssize_t n = h.write(*buf);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, static_cast<ssize_t>(text.size()));
    std::string got = drain(s.b);
    EXPECT_EQ(got.size(), static_cast<size_t>(n));
    EXPECT_TRUE(got == text.substr(0, got.size()));
    expect_one_line(log, with_errno("write: write error " + std::to_string(EAGAIN), EAGAIN));
  }
  log.clear();

  // The read end of a pipe refuses at once.
  {
    Pipe p;
    Handler h(dup(p.r), &m);
    auto buf = buffer_with("abc", 0, 3);
    EXPECT_EQ(h.write(*buf), -1);
    expect_one_line(log, "write: write error 9 [9(Bad file descriptor)]\n");
  }
}

void on_alarm(int) {}

TEST(FdHandlerWriteTest, Write_ToABlockingPipe_GoesOnThroughSignalsWithAndWithoutRestart) {
  // A daemon with a SIGALRM (or SIGCHLD) handler: installed without
  // SA_RESTART, each signal that lands while write(2) waits for room ends that
  // wait with EINTR; with it, the kernel resumes the wait.
  for (int flags : {0, SA_RESTART}) {
    SCOPED_TRACE(flags == 0 ? "without SA_RESTART" : "with SA_RESTART");
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    struct sigaction old_action;
    ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
    Multiplexer m;
    Pipe p;
    Handler h(dup(p.w), &m);
    std::string text(1 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + (i >> 16));
    auto buf = buffer_with(text, 0, text.size());
    std::string got;
    // The signals go to the writer only: the reader starts with SIGALRM
    // blocked. It takes what the pipe holds every 20 ms, so the writer's
    // next call finds the pipe full and waits with nothing written yet: the
    // signals that land in that wait interrupt it.
    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask);
    std::thread reader([&] {
      char chunk[1 << 16];
      ssize_t n;
      while ((n = ::read(p.r, chunk, sizeof chunk)) > 0) {
        got.append(chunk, static_cast<size_t>(n));
        usleep(20 * 1000);
      }
    });
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Every 5 ms: often enough to land in many waits, rarely enough for
    // valgrind, whose signal delivery is slow, to make progress between two.
    itimerval every_5ms = {{0, 5000}, {0, 5000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);
    LogCapture log;
    ssize_t n = h.write(*buf);
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    h.close();
    tarvex::test::close_fd(p.w);
    reader.join();
    sigaction(SIGALRM, &old_action, nullptr);
    EXPECT_EQ(n, static_cast<ssize_t>(text.size()));
    EXPECT_TRUE(got == text) << "got " << got.size() << " bytes of " << text.size();
    EXPECT_TRUE(log.lines().empty()) << log.texts().front();
  }
}

TEST(FdHandlerWriteTest, Write_ToAPeerThatHungUp_FailsWithEpipeAndTheLineAndRaisesNoSigpipe) {
  // A daemon's reply to a client that has gone. SIGPIPE keeps its default
  // disposition (it would end this program); the watch only holds it pending
  // on this thread, so that a raised one is seen instead of killing the test.
  ASSERT_TRUE(tarvex::test::sigpipe_is_default());
  struct Case {
    const char* what;
    int how;  // what the peer does: -1 closes, else shutdown(2) with it
    bool socket;
    bool raises;  // a pipe raises SIGPIPE as documented; a socket never does
  };
  const Case cases[] = {
      {"socket, peer closed", -1, true, false},
      {"socket, peer shut down reading", SHUT_RD, true, false},
      {"pipe, reader closed", -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Multiplexer m;
    SocketPair s;
    Pipe p;
    int mine = c.socket ? dup(s.a) : dup(p.w);
    int& theirs = c.socket ? s.b : p.r;
    if (c.how < 0) {
      tarvex::test::close_fd(theirs);
    } else {
      ASSERT_EQ(shutdown(theirs, c.how), 0);
    }
    if (c.socket) tarvex::test::close_fd(s.a);
    if (!c.socket) tarvex::test::close_fd(p.w);
    Handler h(mine, &m);
    auto buf = buffer_with("reply\n", 0, 6);
    LogCapture log;
    tarvex::test::SigpipeWatch watch;
    errno = 0;
    EXPECT_EQ(h.write(*buf), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(watch.raised(), c.raises);
    expect_one_line(log, "write: write error 32 [32(Broken pipe)]\n");
  }
  EXPECT_TRUE(tarvex::test::sigpipe_is_default()) << "the library changed the disposition";
}

// ---------------------------------------------------------- wait_events

int g_poll_calls = 0;
int interrupted_poll(pollfd*, nfds_t, int) {
  ++g_poll_calls;
  errno = EINTR;
  return -1;
}
int counting_poll(pollfd* fds, nfds_t n, int timeout) {
  ++g_poll_calls;
  return ::poll(fds, n, timeout);
}

TEST(FdHandlerWaitTest, WaitEvents_ReturnsTheReportedEventsAndLogsOnlyWritableAndFailure) {
  Multiplexer m;
  Pipe p;
  ASSERT_EQ(::write(p.w, "x", 1), 1);
  Handler writer(dup(p.w), &m);
  Handler reader(dup(p.r), &m);
  LogCapture log;

  short out = writer.wait_events(POLLOUT);
  EXPECT_TRUE(out & POLLOUT);
  expect_one_line(log, "wait_events: " + std::to_string(writer.fd) + " writable\n");
  log.clear();

  EXPECT_EQ(reader.wait_events(POLLIN), POLLIN);
  EXPECT_TRUE(log.lines().empty());

  // Only the loop's own registrations are polled by the loop; this one is
  // polled alone and the loop's state is left as it was.
  ASSERT_EQ(m.register_fd(&reader, POLLIN), 0);
  tarvex::test::close_fd(p.w);
  writer.close();
  EXPECT_EQ(reader.wait_events(POLLIN), POLLIN | POLLHUP);
  EXPECT_TRUE(m.array_dirty);
  EXPECT_EQ(m.polling_fds, nullptr);
  EXPECT_TRUE(log.lines().empty());

  {
    ScopedCall seam(&tarvex::sys::Calls::poll, &interrupted_poll);
    EXPECT_EQ(reader.wait_events(POLLIN), 0);
    expect_one_line(log, with_errno("wait_events: wait event get poll error", EINTR));
  }
  log.clear();

  // Without a descriptor poll would wait forever; the call returns at once.
  ScopedCall seam(&tarvex::sys::Calls::poll, &counting_poll);
  g_poll_calls = 0;
  Handler none(-1, &m);
  errno = 0;
  EXPECT_EQ(none.wait_events(POLLIN), 0);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(g_poll_calls, 0);
  EXPECT_TRUE(log.lines().empty());
}

// ------------------------------------------------------- rate statistics

TEST(FdHandlerRateTest, RateStat_OnRunningLoop_SeesFullCountWithNextPeriodArmed) {
  constexpr unsigned int kPeriodMs = 40;
  Multiplexer m;
  Pipe p;
  Handler h(dup(p.r), &m);
  // The handler counts what it reads while statistics are on.
  h.on_process = [&](int) {
    char chunk[256];
    ssize_t n = ::read(h.fd, chunk, sizeof chunk);
    if (n > 0 && h.rate_timer != nullptr) h.rate_bytes += static_cast<uint64_t>(n);
  };
  struct Report {
    uint64_t bytes;
    bool next_armed;
    int64_t now_ns;
    int64_t next_due_ns;
  };
  std::vector<Report> reports;
  TimerManager::Timer* previous = nullptr;
  h.on_rate = [&] {
    bool armed = h.rate_timer != nullptr && h.rate_timer != previous &&
                 m.timers.find(h.rate_timer) != m.timers.timer_list.end();
    reports.push_back({h.rate_bytes, armed, boottime_ns(), armed ? ns_of(h.rate_timer->due) : 0});
    previous = h.rate_timer;
    if (reports.size() == 1) {
      ASSERT_EQ(::write(p.w, std::string(50, 'b').data(), 50), 50);
    }
    if (reports.size() == 3) m.running = false;
  };
  ASSERT_EQ(m.register_fd(&h, POLLIN), 0);
  ASSERT_EQ(::write(p.w, std::string(100, 'a').data(), 100), 100);
  const int64_t start_ns = boottime_ns();
  h.start_rate_stat(kPeriodMs);
  ASSERT_NE(h.rate_timer, nullptr);
  EXPECT_EQ(h.rate_period, kPeriodMs);
  previous = h.rate_timer;
  const int64_t first_due_ns = ns_of(h.rate_timer->due);
  EXPECT_EQ(m.run(), 0);

  ASSERT_EQ(reports.size(), 3u);
  const uint64_t expected_bytes[] = {100, 50, 0};
  int64_t due_ns = first_due_ns;
  EXPECT_GE(first_due_ns - start_ns, int64_t{kPeriodMs} * 1000000);
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE("period " + std::to_string(i + 1));
    EXPECT_EQ(reports[i].bytes, expected_bytes[i]);
    EXPECT_TRUE(reports[i].next_armed);
    // Never early; late by no more than the tolerance.
    EXPECT_GE(reports[i].now_ns, due_ns);
    EXPECT_LE(reports[i].now_ns - due_ns, kLateToleranceMs * 1000000);
    // The next period starts when this one is reported.
    EXPECT_GE(reports[i].next_due_ns, due_ns + int64_t{kPeriodMs} * 1000000);
    EXPECT_LE(reports[i].next_due_ns, reports[i].now_ns + int64_t{kPeriodMs} * 1000000);
    due_ns = reports[i].next_due_ns;
  }
  EXPECT_EQ(h.rate_bytes, 0u);
  ASSERT_NE(h.rate_timer, nullptr);  // still on
  EXPECT_EQ(m.timers.timer_list.size(), 1u);

  h.stop_rate_stat();
  EXPECT_EQ(h.rate_timer, nullptr);
  EXPECT_TRUE(m.timers.timer_list.empty());
  m.unregister_fd(&h);
}

int failing_clock(clockid_t, timespec*) {
  errno = EINVAL;
  return -1;
}

TEST(FdHandlerRateTest, StartAndStop_KeepRunningStatisticsAndIgnoreWhatHasNoEffect) {
  Multiplexer m;
  Handler h(-1, &m);
  h.start_rate_stat(0);
  EXPECT_EQ(h.rate_timer, nullptr);
  EXPECT_EQ(h.rate_period, 3000u);

  h.rate_bytes = 7;  // statistics off: stop changes nothing
  h.stop_rate_stat();
  EXPECT_EQ(h.rate_bytes, 7u);
  h.rate_bytes = 0;

  h.start_rate_stat(500);
  TimerManager::Timer* t = h.rate_timer;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(h.rate_period, 500u);
  EXPECT_EQ(t->data, &h);
  EXPECT_EQ(t->callback, &FdHandler::rate_stat_timeout);
  h.start_rate_stat(100);  // already on: keeps its timer and period
  EXPECT_EQ(h.rate_timer, t);
  EXPECT_EQ(h.rate_period, 500u);
  EXPECT_EQ(m.timers.timer_list.size(), 1u);

  h.rate_bytes = 42;
  h.stop_rate_stat();
  EXPECT_EQ(h.rate_timer, nullptr);
  EXPECT_EQ(h.rate_bytes, 0u);
  EXPECT_TRUE(m.timers.timer_list.empty());
}

TEST(FdHandlerRateTest, FailingClock_StopsStatisticsSilentlyAndAPeriodEndStillReports) {
  Multiplexer m;
  Handler h(-1, &m);
  int reports = 0;
  h.on_rate = [&] { ++reports; };
  LogCapture log;
  {
    ScopedCall clock(&tarvex::sys::Calls::clock_gettime, &failing_clock);
    h.start_rate_stat(200);
    EXPECT_EQ(h.rate_timer, nullptr);
  }
  h.start_rate_stat(200);  // a later start works
  ASSERT_NE(h.rate_timer, nullptr);
  m.timers.clear();  // as if the period's timer had just fired
  h.rate_bytes = 99;
  {
    ScopedCall clock(&tarvex::sys::Calls::clock_gettime, &failing_clock);
    FdHandler::rate_stat_timeout(&h);
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(h.rate_timer, nullptr);
  EXPECT_EQ(h.rate_bytes, 0u);
  EXPECT_TRUE(m.timers.timer_list.empty());
  EXPECT_TRUE(log.lines().empty());
}

// ------------------------------------------------------------ destructor

TEST(FdHandlerTest, Destructor_UnregistersClosesAndDeletesTheStatisticsTimer) {
  Multiplexer m;
  Pipe p;
  Handler other(-1, &m);
  m.register_fd(&other, POLLIN);
  const int fds_before = open_fd_count();
  auto h = std::make_unique<Handler>(dup(p.r), &m);
  ASSERT_EQ(m.register_fd(h.get(), POLLIN), 0);
  h->start_rate_stat(1000);
  ASSERT_EQ(m.timers.timer_list.size(), 1u);
  ASSERT_EQ(open_fd_count(), fds_before + 1);
  m.prepare_polling_array();
  const int fd = h->fd;

  g_close_calls = 0;
  {
    ScopedCall seam(&tarvex::sys::Calls::close, &counting_close);
    h.reset();
  }
  EXPECT_EQ(g_close_calls, 1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(open_fd_count(), fds_before);
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].handler, &other);
  EXPECT_TRUE(m.timers.timer_list.empty());
  EXPECT_EQ(m.polling_handlers[1], nullptr);  // its slot is emptied too

  // Without a descriptor it only deletes its timer.
  auto idle = std::make_unique<Handler>(-1, &m);
  idle->start_rate_stat(1000);
  g_close_calls = 0;
  {
    ScopedCall seam(&tarvex::sys::Calls::close, &counting_close);
    idle.reset();
  }
  EXPECT_EQ(g_close_calls, 0);
  EXPECT_TRUE(m.timers.timer_list.empty());

  // Closed while registered, then destroyed: the loop keeps no pointer to it,
  // so the next rebuild reads no freed memory.
  auto closed = std::make_unique<Handler>(dup(p.r), &m);
  ASSERT_EQ(m.register_fd(closed.get(), POLLIN), 0);
  ASSERT_EQ(closed->close(), 0);
  closed.reset();
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].handler, &other);
  m.prepare_polling_array();
  m.unregister_fd(&other);
}

}  // namespace
