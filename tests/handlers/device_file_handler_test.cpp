// SPDX-License-Identifier: Apache-2.0
#include <tarvex/device_file_handler.h>
#include <tarvex/multiplexer.h>

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "fds.h"
#include "log_capture.h"
#include "sys_fault.h"

namespace {

using tarvex::test::LogCapture;
using tarvex::test::open_fd_count;
using tarvex::test::Pty;
using tarvex::test::ScopedCall;
using tarvex::test::TempDir;
using tarvex::test::with_errno;

// Timers fire on CLOCK_BOOTTIME with millisecond arithmetic; a measured delay
// may come out this much short of the one asked for.
constexpr int kTimingToleranceMs = 1;
// Longest a test lets its loop run before it gives up.
constexpr unsigned kGuardMs = 5000;

int now_ms() {
  timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<int>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// A device handler that records what it is handed and lets each test decide
// what process_data and rate_stat do besides.
class Device : public DeviceFileHandler {
 public:
  Device(const std::string& path, unsigned long size, Multiplexer* mux, bool tty = true)
      : DeviceFileHandler(path, size, mux, tty) {}

  int process_data(DataBuffer& buf) override {
    ++calls;
    seen.emplace_back(reinterpret_cast<const char*>(buf.data + buf.offset), buf.length);
    if (on_data) on_data(*this, buf);  // may delete this
    return 0;
  }
  void rate_stat() override {
    DeviceFileHandler::rate_stat();
    if (stop_on_rate) multiplexer->running = false;
  }

  int calls = 0;
  std::vector<std::string> seen;  // the unread bytes at each process_data call
  std::function<void(Device&, DataBuffer&)> on_data;
  bool stop_on_rate = false;
};

// Takes every unread byte out of the buffer into `into`.
void consume_all(DataBuffer& buf, std::string& into) {
  into.append(reinterpret_cast<const char*>(buf.data + buf.offset), buf.length);
  buf.offset = 0;
  buf.length = 0;
}

bool g_timed_out = false;

// Runs the loop until something inside it clears `running`, or until
// `limit_ms` have passed. True when the loop was stopped from inside.
bool run_loop(Multiplexer& mux, unsigned limit_ms = kGuardMs) {
  g_timed_out = false;
  TimerManager::Timer* guard = mux.timers.create_timer(
      limit_ms,
      +[](void* m) {
        g_timed_out = true;
        static_cast<Multiplexer*>(m)->running = false;
      },
      &mux);
  mux.running = true;
  mux.run();
  if (!g_timed_out) mux.timers.del_timer(guard);
  return !g_timed_out;
}

// Stops the loop when it is handed input.
void stop_loop(Device& dev, DataBuffer&) {
  dev.multiplexer->running = false;
}

bool registered(Multiplexer& mux, FdHandler* h) {
  return mux.find_handler(h) != mux.entries.size();
}

int registered_events(Multiplexer& mux, FdHandler* h) {
  size_t i = mux.find_handler(h);
  return i == mux.entries.size() ? -1 : mux.entries[i].events;
}

void write_master(const Pty& pty, const std::string& bytes) {
  ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The open notification: counts calls, remembers its arguments, and runs an
// optional action (which may delete the handler).
struct Notified {
  int calls = 0;
  DeviceFileHandler* handler = nullptr;
  bool stop = false;
  bool delete_handler = false;
};

void notify(DeviceFileHandler* h, void* data) {
  Notified* n = static_cast<Notified*>(data);
  ++n->calls;
  n->handler = h;
  if (n->stop) h->multiplexer->running = false;
  if (n->delete_handler) delete h;
}

std::string success_line(const std::string& path) {
  return "start_open: open " + path + " success\n";
}

std::string failure_line(const std::string& path, int err) {
  return with_errno("start_open: open " + path + " failed", err);
}

// What the library passed to open(2) and read(2).
struct Recorded {
  std::vector<int> open_flags;
  std::vector<mode_t> open_modes;
  int reads = 0;
};
Recorded g_rec;

int recording_open(const char* path, int flags, mode_t mode) {
  g_rec.open_flags.push_back(flags);
  g_rec.open_modes.push_back(mode);
  return ::open(path, flags, mode);
}

ssize_t counting_read(int fd, void* buf, size_t count) {
  ++g_rec.reads;
  return ::read(fd, buf, count);
}

class DeviceFileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_rec = Recorded(); }
  Multiplexer mux;
  Pty pty;
};

// -------------------------------------------------------------- opening

TEST_F(DeviceFileHandlerTest,
       StartOpen_OnAPtySlave_LogsSuccessRegistersSetsRawModeAndNotifiesOnce) {
  for (bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "terminal" : "not treated as a terminal");
    Device dev(pty.slave_path, 64, &mux, tty);
    Notified n;
    dev.register_open_notify(&notify, &n);
    LogCapture log;
    EXPECT_EQ(dev.start_open(false, true), 0);
    ASSERT_GE(dev.fd, 0);
    EXPECT_NE(fcntl(dev.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(registered_events(mux, &dev), POLLIN);
    EXPECT_EQ(dev.reopen_timer, nullptr);
    EXPECT_TRUE(mux.timers.timer_list.empty());
    EXPECT_EQ(n.calls, 1);
    EXPECT_EQ(n.handler, &dev);

    termios t;
    ASSERT_EQ(tcgetattr(dev.fd, &t), 0);
    if (tty) {
      EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
      EXPECT_EQ(t.c_cc[VMIN], 128);
      EXPECT_EQ(t.c_cc[VTIME], 1);
    } else {
      EXPECT_NE(t.c_lflag & ICANON, 0u) << "a device not marked as a terminal was set up";
    }

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 6);
    EXPECT_EQ(lines[0].tag, "libtarvex");
    EXPECT_EQ(lines[0].text, success_line(pty.slave_path));
    // Put the line back into canonical mode for the next case.
    termios canon;
    ASSERT_EQ(tcgetattr(pty.slave, &canon), 0);
    canon.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &canon), 0);
  }
}

TEST_F(DeviceFileHandlerTest,
       EveryOpenOperation_PassesReadWriteNoCttyCloexecAndNonblockOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::function<int(Device&)> call;
    int flags;
    bool registers;
    bool logs_and_notifies;
  };
  const Case cases[] = {
      {"open(true)", [](Device& d) { return d.open(true); }, O_RDWR | O_NOCTTY | O_CLOEXEC, false,
       false},
      {"open(false)", [](Device& d) { return d.open(false); },
       O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, false, false},
      {"open_reg()", [](Device& d) { return d.open_reg(); },
       O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, true, false},
      {"start_open(true, false)", [](Device& d) { return d.start_open(true, false) + d.fd; },
       O_RDWR | O_NOCTTY | O_CLOEXEC, false, true},
      {"start_open(false, true)", [](Device& d) { return d.start_open(false, true) + d.fd; },
       O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev(pty.slave_path, 64, &mux);
    Notified n;
    dev.register_open_notify(&notify, &n);
    g_rec = Recorded();
    LogCapture log;
    int result;
    {
      ScopedCall record(&tarvex::sys::Calls::open, &recording_open);
      result = c.call(dev);
    }
    ASSERT_GE(dev.fd, 0);
    EXPECT_EQ(result, dev.fd);
    ASSERT_EQ(g_rec.open_flags.size(), 1u);
    EXPECT_EQ(g_rec.open_flags[0], c.flags) << std::hex << g_rec.open_flags[0];
    EXPECT_EQ(g_rec.open_modes[0], 0u);
    EXPECT_EQ(fcntl(dev.fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK),
              c.flags & (O_ACCMODE | O_NONBLOCK));
    EXPECT_EQ(registered_events(mux, &dev), c.registers ? POLLIN : -1);
    EXPECT_EQ(log.lines().size(), c.logs_and_notifies ? 1u : 0u);
    EXPECT_EQ(n.calls, c.logs_and_notifies ? 1 : 0);
    // Every form sets up the terminal.
    termios t;
    ASSERT_EQ(tcgetattr(dev.fd, &t), 0);
    EXPECT_EQ(t.c_cc[VMIN], 128);
  }
}

TEST_F(DeviceFileHandlerTest, OpenAndOpenReg_OnAMissingPath_ReturnTheFailureWithoutLogOrRetry) {
  TempDir dir;
  Device dev(dir.file("missing"), 64, &mux);
  LogCapture log;
  errno = 0;
  EXPECT_LT(dev.open(true), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_LT(dev.open_reg(), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(dev.fd, -1);
  EXPECT_FALSE(registered(mux, &dev));
  EXPECT_EQ(dev.reopen_timer, nullptr);
  EXPECT_TRUE(mux.timers.timer_list.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceFileHandlerTest, StartOpen_OnAMissingPath_RetriesEvery100msUntilThePathAppears) {
  TempDir dir;
  std::string path = dir.file("ttyLATER");
  Device dev(path, 64, &mux);
  Notified n;
  n.stop = true;
  dev.register_open_notify(&notify, &n);
  LogCapture log;

  int start = now_ms();
  EXPECT_EQ(dev.start_open(false, true), 0);
  EXPECT_EQ(dev.fd, -1);
  ASSERT_NE(dev.reopen_timer, nullptr);
  ASSERT_EQ(mux.timers.timer_list.size(), 1u);
  EXPECT_EQ(mux.timers.timer_list.front(), dev.reopen_timer);
  EXPECT_FALSE(registered(mux, &dev));
  EXPECT_EQ(n.calls, 0);
  ASSERT_EQ(log.texts().size(), 1u);

  // The device node shows up between the first retry (at 100 ms) and the
  // second (at 200 ms), as a symbolic link to the pty slave.
  struct Link {
    std::string target, path;
    int made_at = 0;
  } link{pty.slave_path, path};
  mux.timers.create_timer(
      150,
      +[](void* p) {
        Link* l = static_cast<Link*>(p);
        if (symlink(l->target.c_str(), l->path.c_str()) == 0) l->made_at = now_ms();
      },
      &link);

  ASSERT_TRUE(run_loop(mux)) << "the device was never opened";
  int elapsed = now_ms() - start;
  ASSERT_NE(link.made_at, 0);
  EXPECT_GE(elapsed, 200 - kTimingToleranceMs);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{failure_line(path, ENOENT), failure_line(path, ENOENT),
                                      success_line(path)}));
  EXPECT_EQ(n.calls, 1);
  EXPECT_EQ(n.handler, &dev);
  EXPECT_EQ(dev.reopen_timer, nullptr);
  EXPECT_TRUE(mux.timers.timer_list.empty());
  ASSERT_GE(dev.fd, 0);
  EXPECT_NE(fcntl(dev.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(registered_events(mux, &dev), POLLIN);

  // It is the pty slave: what the master writes arrives.
  dev.on_data = stop_loop;
  write_master(pty, "ping");
  ASSERT_TRUE(run_loop(mux));
  EXPECT_EQ(dev.seen, (std::vector<std::string>{"ping"}));
}

TEST_F(DeviceFileHandlerTest,
       RetryAfterBlockingUnregisteredStartOpen_OpensBlockingAndDoesNotRegister) {
  TempDir dir;
  std::string path = dir.file("ttyB");
  Device dev(path, 64, &mux);
  Notified n;
  n.stop = true;
  dev.register_open_notify(&notify, &n);
  LogCapture log;
  EXPECT_EQ(dev.start_open(true, false), 0);
  EXPECT_FALSE(dev.reopen_nonblock);
  EXPECT_FALSE(dev.reopen_register);
  ASSERT_EQ(symlink(pty.slave_path.c_str(), path.c_str()), 0);
  {
    ScopedCall record(&tarvex::sys::Calls::open, &recording_open);
    ASSERT_TRUE(run_loop(mux));
  }
  ASSERT_EQ(g_rec.open_flags.size(), 1u);
  EXPECT_EQ(g_rec.open_flags[0], O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(dev.fd, 0);
  EXPECT_EQ(fcntl(dev.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(registered(mux, &dev));
  EXPECT_EQ(n.calls, 1);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{failure_line(path, ENOENT), success_line(path)}));
}

TEST_F(DeviceFileHandlerTest, FailedStartOpen_WhenNoTimerCanBeCreated_MakesNoFurtherTry) {
  TempDir dir;
  std::string path = dir.file("missing");
  Device dev(path, 64, &mux);
  LogCapture log;
  {
    ScopedCall no_clock(
        &tarvex::sys::Calls::clock_gettime, +[](clockid_t, timespec*) {
          errno = EINVAL;
          return -1;
        });
    EXPECT_EQ(dev.start_open(false, true), 0);
  }
  EXPECT_EQ(dev.fd, -1);
  EXPECT_EQ(dev.reopen_timer, nullptr);
  EXPECT_TRUE(mux.timers.timer_list.empty());
  EXPECT_EQ(log.texts(), (std::vector<std::string>{failure_line(path, ENOENT)}));
}

TEST_F(DeviceFileHandlerTest, OpenOperationsOnABusyHandler_ReleaseTheOldDescriptorAndTimerFirst) {
  struct Case {
    const char* name;
    std::function<void(Device&)> call;
    bool registers;
  };
  const Case cases[] = {
      {"open(true)", [](Device& d) { d.open(true); }, false},
      {"open(false)", [](Device& d) { d.open(false); }, false},
      {"open_reg()", [](Device& d) { d.open_reg(); }, true},
      {"start_open(false, true)", [](Device& d) { d.start_open(false, true); }, true},
      {"start_open(true, false)", [](Device& d) { d.start_open(true, false); }, false},
  };
  LogCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds = open_fd_count();
    {
      Device dev(pty.slave_path, 64, &mux);
      ASSERT_GE(dev.open_reg(), 0);
      int with_one = open_fd_count();
      c.call(dev);
      c.call(dev);
      ASSERT_GE(dev.fd, 0);
      EXPECT_EQ(open_fd_count(), with_one) << "an old descriptor was left open";
      EXPECT_EQ(mux.entries.size(), c.registers ? 1u : 0u);
      EXPECT_TRUE(mux.timers.timer_list.empty());
    }
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(mux.entries.empty());
  }

  // A retry pending while start_open is called again: still one timer.
  TempDir dir;
  Device dev(dir.file("missing"), 64, &mux);
  dev.start_open(false, true);
  dev.start_open(true, false);
  ASSERT_EQ(mux.timers.timer_list.size(), 1u);
  EXPECT_EQ(mux.timers.timer_list.front(), dev.reopen_timer);
  // And an open in between deletes the pending retry.
  dev.open(false);
  EXPECT_EQ(dev.reopen_timer, nullptr);
  EXPECT_TRUE(mux.timers.timer_list.empty());
}

// -------------------------------------------------------------- reading

TEST_F(DeviceFileHandlerTest, Process_ReadsWhatTheMasterWritesBehindTheUnreadBytes) {
  Device dev(pty.slave_path, 64, &mux);
  dev.on_data = stop_loop;  // keeps every byte unread
  ASSERT_EQ(dev.start_open(false, true), 0);
  LogCapture log;
  write_master(pty, "hello\r\n\x03");
  ASSERT_TRUE(run_loop(mux));
  write_master(pty, " world");
  ASSERT_TRUE(run_loop(mux));
  // Raw mode: no CR translation, no signal character.
  EXPECT_EQ(dev.seen, (std::vector<std::string>{"hello\r\n\x03", "hello\r\n\x03 world"}));
  EXPECT_EQ(dev.buffer.offset, 0u);
  EXPECT_EQ(dev.buffer.length, 14u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceFileHandlerTest,
       Process_EventsWithoutPollin_AreLoggedWithTheValueInHexAndNothingIsRead) {
  Device dev(pty.slave_path, 64, &mux);
  ASSERT_EQ(dev.start_open(false, true), 0);
  write_master(pty, "x");
  ASSERT_NE(tarvex::test::wait_for(dev.fd, POLLIN) & POLLIN, 0);
  struct Case {
    int events;
    const char* shown;
  };
  const Case cases[] = {{POLLHUP, "0x10"},
                        {POLLERR, "0x8"},
                        {POLLNVAL, "0x20"},
                        {POLLERR | POLLHUP, "0x18"},
                        {POLLOUT, "0x4"}};
  ScopedCall count(&tarvex::sys::Calls::read, &counting_read);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    LogCapture log;
    errno = EIO;
    dev.process(c.events);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{with_errno(
                  "process: file " + pty.slave_path + " unexpected event " + c.shown, EIO)}));
    EXPECT_EQ(g_rec.reads, 0);
    EXPECT_EQ(dev.calls, 0);
    EXPECT_EQ(registered_events(mux, &dev), POLLIN);
  }
  // With POLLIN among them, it reads.
  LogCapture log;
  dev.process(POLLIN | POLLHUP);
  EXPECT_EQ(g_rec.reads, 1);
  EXPECT_EQ(dev.seen, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(log.lines().empty());
}

ssize_t g_fake_result;
int g_fake_errno;
ssize_t fake_read(int, void*, size_t) {
  ++g_rec.reads;
  if (g_fake_result < 0) errno = g_fake_errno;
  return g_fake_result;
}

TEST_F(DeviceFileHandlerTest, Process_ReadOfZeroOrAnError_IsLoggedOrSilentAndChangesNothing) {
  Device dev(pty.slave_path, 64, &mux);
  ASSERT_EQ(dev.start_open(false, true), 0);
  int fd = dev.fd;
  const std::string head = "process: read " + pty.slave_path;
  struct Case {
    const char* name;
    ssize_t result;
    int err;           // errno the read fails with, or the errno already set for a 0
    std::string line;  // empty: silent
  };
  const Case cases[] = {
      {"return 0", 0, ENOENT, with_errno(head + " return 0", ENOENT)},
      {"EIO", -1, EIO, with_errno(head + " error 5(" + strerror(EIO) + ")", EIO)},
      {"EINTR is an error here", -1, EINTR,
       with_errno(head + " error 4(" + strerror(EINTR) + ")", EINTR)},
      {"EAGAIN", -1, EAGAIN, ""},
      {"ENODATA", -1, ENODATA, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fake_result = c.result;
    g_fake_errno = c.err;
    LogCapture log;
    {
      ScopedCall fake(&tarvex::sys::Calls::read, &fake_read);
      errno = c.err;
      dev.process(POLLIN);
    }
    if (c.line.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.texts(), (std::vector<std::string>{c.line}));
    }
    EXPECT_EQ(dev.calls, 0);
    EXPECT_EQ(dev.fd, fd);
    EXPECT_EQ(dev.buffer.length, 0u);
    EXPECT_EQ(registered_events(mux, &dev), POLLIN);
  }

  // The same on the real device: nothing waiting is a silent EAGAIN; once the
  // master has gone the slave reads 0, which is logged and left to the daemon.
  LogCapture log;
  dev.process(POLLIN);
  EXPECT_TRUE(log.lines().empty());
  tarvex::test::close_fd(pty.master);
  errno = 0;
  dev.process(POLLIN);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{with_errno(head + " return 0", 0)}));
  EXPECT_EQ(dev.fd, fd);
  EXPECT_TRUE(registered(mux, &dev));
}

TEST_F(DeviceFileHandlerTest,
       FullBuffer_IsHandedOverWithoutReadingAndInputPausesInsteadOfSpinning) {
  Device dev(pty.slave_path, 4, &mux);  // never consumes
  ASSERT_EQ(dev.start_open(false, true), 0);
  write_master(pty, "abcdefgh");
  ASSERT_NE(tarvex::test::wait_for(dev.fd, POLLIN) & POLLIN, 0);
  LogCapture log;
  constexpr unsigned kWindowMs = 350;
  {
    ScopedCall count(&tarvex::sys::Calls::read, &counting_read);
    EXPECT_FALSE(run_loop(mux, kWindowMs));
  }
  // One read filled the buffer; after that no read asks for 0 bytes.
  EXPECT_EQ(g_rec.reads, 1);
  EXPECT_TRUE(log.lines().empty());
  // Handed over after the read, once more when found full, then once per
  // 100 ms check: a handful of calls, not one per pass of a spinning loop.
  EXPECT_GE(dev.calls, 2);
  EXPECT_LE(dev.calls, 2 + static_cast<int>(kWindowMs / dev.reopen_delay));
  for (const std::string& s : dev.seen) EXPECT_EQ(s, "abcd");
  // Input is paused, and the unread bytes wait in the device.
  EXPECT_EQ(registered_events(mux, &dev), 0);
  EXPECT_NE(tarvex::test::wait_for(dev.fd, POLLIN, 0) & POLLIN, 0);
}

TEST_F(DeviceFileHandlerTest, FullBuffer_InputResumesWithoutLossOnceTheSubclassMakesRoom) {
  Device dev(pty.slave_path, 4, &mux);
  std::string received;
  dev.on_data = [&received](Device& d, DataBuffer& buf) {
    if (d.calls < 3) return;  // holds the first full buffer for two calls
    consume_all(buf, received);
    if (received.size() == 10) d.multiplexer->running = false;
  };
  ASSERT_EQ(dev.start_open(false, true), 0);
  write_master(pty, "0123456789");
  LogCapture log;
  ASSERT_TRUE(run_loop(mux));
  EXPECT_EQ(received, "0123456789");
  EXPECT_EQ(dev.seen[0], "0123");
  EXPECT_EQ(dev.seen[1], "0123");  // the full buffer, handed over without a read
  EXPECT_EQ(registered_events(mux, &dev), POLLIN);
  EXPECT_TRUE(mux.timers.timer_list.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceFileHandlerTest,
       FullBuffer_WithoutAClockForTheCheck_KeepsInputPolledRatherThanStalled) {
  Device dev(pty.slave_path, 2, &mux);
  ASSERT_EQ(dev.start_open(false, true), 0);
  write_master(pty, "abc");
  ASSERT_NE(tarvex::test::wait_for(dev.fd, POLLIN) & POLLIN, 0);
  dev.process(POLLIN);  // fills the buffer
  ASSERT_EQ(dev.buffer.length, 2u);
  LogCapture log;
  {
    ScopedCall no_clock(
        &tarvex::sys::Calls::clock_gettime, +[](clockid_t, timespec*) {
          errno = EINVAL;
          return -1;
        });
    dev.process(POLLIN);
  }
  EXPECT_EQ(dev.calls, 2);
  EXPECT_EQ(registered_events(mux, &dev), POLLIN);
  EXPECT_TRUE(mux.timers.timer_list.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceFileHandlerTest, UnreadBytesBehindAConsumedFront_MoveToTheStartWhenNoRoomIsLeft) {
  Device dev(pty.slave_path, 8, &mux);
  dev.on_data = [](Device& d, DataBuffer& buf) {
    if (d.calls == 1) {  // consumes six bytes from the front, leaves two
      buf.offset += 6;
      buf.length -= 6;
    }
    d.multiplexer->running = false;
  };
  ASSERT_EQ(dev.start_open(false, true), 0);
  write_master(pty, "01234567");
  ASSERT_TRUE(run_loop(mux));
  write_master(pty, "xy");
  ASSERT_TRUE(run_loop(mux));
  EXPECT_EQ(dev.seen, (std::vector<std::string>{"01234567", "67xy"}));
  EXPECT_EQ(dev.buffer.offset, 0u);
  EXPECT_EQ(dev.buffer.length, 4u);
}

TEST_F(DeviceFileHandlerTest, Read_IsOneSynchronousReadThatCountsNothingAndCallsNothing) {
  Device dev(pty.slave_path, 8, &mux);
  ASSERT_GE(dev.open(true), 0);
  ASSERT_EQ(dev.set_timeout(0, 0), 0);  // a blocking read returns what is there
  dev.start_rate_stat(60000);
  write_master(pty, "abc");
  ASSERT_NE(tarvex::test::wait_for(dev.fd, POLLIN) & POLLIN, 0);
  EXPECT_EQ(dev.read(), 3);
  EXPECT_EQ(dev.buffer.length, 3u);
  EXPECT_EQ(dev.rate_bytes, 0u);
  EXPECT_EQ(dev.calls, 0);
  EXPECT_EQ(dev.read(), 0);  // VMIN 0, VTIME 0: nothing waiting
  EXPECT_EQ(dev.buffer.length, 3u);
}

// ------------------------------------------------------------ statistics

TEST_F(DeviceFileHandlerTest, RateStat_LogsBytesPerSecondTruncatedAndSaturated) {
  Device dev(pty.slave_path, 8, &mux);
  struct Case {
    unsigned period;
    uint64_t bytes;
    const char* shown;
  };
  const Case cases[] = {
      {500, 300, "600"},
      {3000, 100, "33"},
      {1000, 0, "0"},
      {1000, UINT_MAX, "4294967295"},    // the largest rate that fits
      {1, UINT_MAX, "4294967295"},       // 4.3e12 bytes/s saturates
      {1000, 1ull << 40, "4294967295"},  // so does 2^40
      {0, 5, "4294967295"},              // a period of 0: infinitely fast
      {0, 0, "0"},                       // nothing in no time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes in " + std::to_string(c.period) + " ms");
    dev.rate_period = c.period;
    dev.rate_bytes = c.bytes;
    LogCapture log;
    dev.rate_stat();
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"rate_stat: " + pty.slave_path +
                                                     " rate: " + c.shown + " bytes/s\n"}));
  }
}

TEST_F(DeviceFileHandlerTest, BytesRead_CountForTheRateOnlyWhileStatisticsRun) {
  Device dev(pty.slave_path, 64, &mux);
  dev.on_data = [](Device& d, DataBuffer& buf) {
    buf.offset = buf.length = 0;
    d.multiplexer->running = false;
  };
  ASSERT_EQ(dev.start_open(false, true), 0);
  write_master(pty, "12345");
  ASSERT_TRUE(run_loop(mux));
  EXPECT_EQ(dev.rate_bytes, 0u);

  // 30 bytes within a 100 ms period: the period's line shows 300 bytes/s.
  dev.start_rate_stat(100);
  dev.on_data = [](Device&, DataBuffer& buf) { buf.offset = buf.length = 0; };
  dev.stop_on_rate = true;
  write_master(pty, std::string(30, 'r'));
  LogCapture log;
  ASSERT_TRUE(run_loop(mux));
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"rate_stat: " + pty.slave_path + " rate: 300 bytes/s\n"}));
  EXPECT_EQ(dev.rate_bytes, 0u);
  dev.stop_rate_stat();
}

// ----------------------------------------------------- reconfiguration etc.

TEST_F(DeviceFileHandlerTest, OnReconfigured_ReopensAnOpenHandlerAndLeavesAClosedOneAlone) {
  Device dev(pty.slave_path, 64, &mux);
  Notified n;
  dev.register_open_notify(&notify, &n);
  ASSERT_EQ(dev.start_open(true, false), 0);
  int fds = open_fd_count();
  LogCapture log;
  {
    ScopedCall record(&tarvex::sys::Calls::open, &recording_open);
    DeviceFileHandler::on_reconfigured(&dev);
  }
  ASSERT_GE(dev.fd, 0);
  EXPECT_EQ(open_fd_count(), fds) << "the old descriptor stays open";
  EXPECT_EQ(g_rec.open_flags, (std::vector<int>{O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK}));
  EXPECT_EQ(registered_events(mux, &dev), POLLIN);
  EXPECT_EQ(n.calls, 2);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{success_line(pty.slave_path)}));

  // Closed with a retry pending: nothing happens, the same retry stays.
  TempDir dir;
  Device closed(dir.file("missing"), 64, &mux);
  closed.start_open(false, true);
  TimerManager::Timer* pending = closed.reopen_timer;
  ASSERT_NE(pending, nullptr);
  g_rec = Recorded();
  log.clear();
  {
    ScopedCall record(&tarvex::sys::Calls::open, &recording_open);
    DeviceFileHandler::on_reconfigured(&closed);
  }
  EXPECT_TRUE(g_rec.open_flags.empty());
  EXPECT_EQ(closed.reopen_timer, pending);
  EXPECT_EQ(mux.timers.timer_list.size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceFileHandlerTest, OpenNotify_IsClearedOnlyByItsOwnUserData) {
  Device dev(pty.slave_path, 64, &mux);
  Notified first, second;
  dev.register_open_notify(&notify, &first);
  dev.register_open_notify(&notify, &second);  // replaces the first
  dev.unregister_open_notify(&first);          // not the stored pointer: stays
  ASSERT_EQ(dev.start_open(false, false), 0);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  dev.unregister_open_notify(&second);
  EXPECT_EQ(dev.callback, nullptr);
  EXPECT_EQ(dev.user_data, nullptr);
  ASSERT_EQ(dev.start_open(false, false), 0);
  EXPECT_EQ(second.calls, 1);
}

TEST_F(DeviceFileHandlerTest, CloseAndCloseUnreg_ReleaseTheDescriptor) {
  Device dev(pty.slave_path, 64, &mux);
  int fds = open_fd_count();
  ASSERT_GE(dev.open_reg(), 0);
  EXPECT_EQ(dev.close(), 0);
  EXPECT_EQ(dev.fd, -1);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(registered(mux, &dev)) << "close() does not unregister";
  EXPECT_EQ(dev.close(), 0);

  ASSERT_GE(dev.open_reg(), 0);  // registers again, with POLLIN
  EXPECT_EQ(registered_events(mux, &dev), POLLIN);
  EXPECT_EQ(dev.close_unreg(), 0);
  EXPECT_EQ(dev.fd, -1);
  EXPECT_FALSE(registered(mux, &dev));
  EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(DeviceFileHandlerTest, SetTimeout_SetsVminAndVtimeOfTheTerminal) {
  Device dev(pty.slave_path, 64, &mux);
  EXPECT_EQ(dev.set_timeout(1, 1), -1);  // closed
  ASSERT_GE(dev.open(true), 0);
  ASSERT_EQ(dev.set_timeout(0, 20), 0);
  termios t;
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 20);
}

TEST_F(DeviceFileHandlerTest, Destructor_DeletesPendingTimersAndReleasesAnOpenDevice) {
  TempDir dir;
  int fds = open_fd_count();
  {
    Device waiting(dir.file("missing"), 64, &mux);
    waiting.start_open(false, true);
    ASSERT_EQ(mux.timers.timer_list.size(), 1u);
  }
  EXPECT_TRUE(mux.timers.timer_list.empty());
  {
    Device full(pty.slave_path, 2, &mux);  // paused on a full buffer
    ASSERT_EQ(full.start_open(false, true), 0);
    write_master(pty, "abc");
    EXPECT_FALSE(run_loop(mux, 50));
    ASSERT_EQ(registered_events(mux, &full), 0);
    ASSERT_FALSE(mux.timers.timer_list.empty());
  }
  EXPECT_TRUE(mux.timers.timer_list.empty());
  EXPECT_TRUE(mux.entries.empty());
  EXPECT_EQ(open_fd_count(), fds);
}

// ------------------------------------------------ hooks that destroy the handler

TEST_F(DeviceFileHandlerTest, HooksMayDeleteTheHandler) {
  struct Case {
    const char* name;
    unsigned capacity;
    int delete_on_call;  // process_data call that deletes; 0: the open notification
  };
  const Case cases[] = {
      {"process_data after a read", 64, 1},
      {"process_data handed a full buffer", 2, 2},
      {"process_data from the full-buffer check", 2, 3},
      {"open notification", 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds = open_fd_count();
    Device* dev = new Device(pty.slave_path, c.capacity, &mux);
    static int delete_on;
    delete_on = c.delete_on_call;
    dev->on_data = [](Device& d, DataBuffer&) {
      if (d.calls == delete_on) {
        d.multiplexer->running = false;
        delete &d;
      }
    };
    Notified n;
    n.delete_handler = c.delete_on_call == 0;
    dev->register_open_notify(&notify, &n);
    dev->start_open(false, true);
    if (c.delete_on_call != 0) {
      write_master(pty, "abcdef");
      ASSERT_TRUE(run_loop(mux));
    }
    EXPECT_TRUE(mux.entries.empty());
    EXPECT_TRUE(mux.timers.timer_list.empty());
    EXPECT_EQ(open_fd_count(), fds);
    // Drain what the deleted handler left in the line.
    tcflush(pty.slave, TCIFLUSH);
  }
}

// --------------------------------------------------- controlling terminal

TEST_F(DeviceFileHandlerTest, SessionLeaderWithoutATerminal_DoesNotAcquireTheDeviceAsOne) {
  // A child becomes a session leader without a controlling terminal, as init
  // starts daemons, and opens the pty slave in one of the handler's ways.
  struct Case {
    const char* name;
    int (*open)(Device&);
  };
  const Case cases[] = {
      {"open(true)", [](Device& d) { return d.open(true); }},
      {"open_reg()", [](Device& d) { return d.open_reg(); }},
      {"start_open(false, true)", [](Device& d) { return d.start_open(false, true), d.fd; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setsid() < 0) _exit(1);
      LogCapture quiet;
      Multiplexer loop;
      Device dev(pty.slave_path, 16, &loop);
      int fd = c.open(dev);
      if (fd < 0) _exit(2);
      // With a controlling terminal /dev/tty would open.
      errno = 0;
      if (::open("/dev/tty", O_RDWR | O_NOCTTY) >= 0 || errno != ENXIO) _exit(3);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 setsid failed, 2 open failed, 3 the pty became the controlling terminal";
  }
}

}  // namespace
