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
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fds.h"
#include "log_capture.h"
#include "loop_guard.h"
#include "sys_fault.h"

namespace {

using tarvex::test::LogCapture;
using tarvex::test::open_fd_count;
using tarvex::test::Pty;
using tarvex::test::run_loop;
using tarvex::test::ScopedCall;
using tarvex::test::TempDir;
using tarvex::test::with_errno;

// Timers fire on CLOCK_BOOTTIME with millisecond arithmetic; a measured delay
// may come out this much short of the one asked for.
constexpr int kTimingToleranceMs = 1;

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

  {
    ScopedCall record(&tarvex::sys::Calls::open, &recording_open);
    ASSERT_TRUE(run_loop(mux)) << "the device was never opened";
  }
  int elapsed = now_ms() - start;
  ASSERT_NE(link.made_at, 0);
  EXPECT_GE(elapsed, 200 - kTimingToleranceMs);
  EXPECT_EQ(g_rec.open_flags.size(), 2u) << "a failed retry at 100 ms, the success at 200 ms";
  // The second failure belongs to the run the first one began: not logged.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{failure_line(path, ENOENT), success_line(path)}));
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
  write_master(pty, "x");
  struct Case {
    int events;
    const char* shown;
    int mask_after;  // a hang-up withdraws the events; an invalid number is dropped at once
  };
  const Case cases[] = {{POLLHUP, "0x10", 0},           {POLLERR, "0x8", 0},
                        {POLLNVAL, "0x20", -1},         {POLLERR | POLLHUP, "0x18", 0},
                        {POLLOUT | POLLHUP, "0x14", 0}, {0, "0", POLLIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Device dev(pty.slave_path, 64, &mux);
    ASSERT_EQ(dev.start_open(false, true), 0);
    ASSERT_NE(tarvex::test::wait_for(dev.fd, POLLIN) & POLLIN, 0);
    const int fd = dev.fd;
    LogCapture log;
    g_rec.reads = 0;
    {
      ScopedCall count(&tarvex::sys::Calls::read, &counting_read);
      errno = EIO;  // left from something earlier: not the cause of this line
      dev.process(c.events);
    }
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{with_errno(
                  "process: file " + pty.slave_path + " unexpected event " + c.shown, 0)}));
    EXPECT_EQ(g_rec.reads, 0);
    EXPECT_EQ(dev.calls, 0);
    EXPECT_EQ(registered_events(mux, &dev), c.mask_after);
    if (c.mask_after < 0) {
      EXPECT_EQ(dev.fd, -1);
      ::close(fd);  // poll never said it was invalid: the handler only dropped it
    }
  }
  // With POLLIN among them, it reads.
  Device dev(pty.slave_path, 64, &mux);
  ASSERT_EQ(dev.start_open(false, true), 0);
  LogCapture log;
  g_rec.reads = 0;
  {
    ScopedCall count(&tarvex::sys::Calls::read, &counting_read);
    dev.process(POLLIN | POLLHUP);
  }
  EXPECT_EQ(g_rec.reads, 1);
  EXPECT_EQ(dev.seen, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(registered_events(mux, &dev), POLLIN);
}

TEST_F(DeviceFileHandlerTest, SubclassWritingByPollout_HandsEventsOn_LogsNothingForPollout) {
  // A subclass writes 64 KiB to the device in 512-byte pieces as POLLOUT
  // comes, and hands every event on to the stock process().
  class Writer : public Device {
   public:
    using Device::Device;
    void process(int events) override {
      if ((events & POLLOUT) != 0) {
        ++pollouts;
        if (::write(fd, piece, sizeof piece) == static_cast<ssize_t>(sizeof piece)) written += 512;
        if (written >= 65536) {
          del_events(POLLOUT);
          multiplexer->running = false;
        }
      }
      DeviceFileHandler::process(events);
    }
    char piece[512] = {};
    size_t written = 0;
    int pollouts = 0;
  };
  // Drains the other end, so that the device stays writable.
  class Drain : public FdHandler {
   public:
    using FdHandler::FdHandler;
    int failed_reads = 0;
    void process(int) override {
      char sink[4096];
      if (::read(fd, sink, sizeof sink) < 0) ++failed_reads;
    }
  };
  Writer dev(pty.slave_path, 64, &mux);
  ASSERT_EQ(dev.start_open(false, true), 0);
  Drain drain(pty.master, &mux);
  ASSERT_EQ(mux.register_fd(&drain, POLLIN), 0);
  LogCapture log;
  ASSERT_EQ(dev.add_events(POLLOUT), 0);
  ASSERT_TRUE(run_loop(mux));
  mux.unregister_fd(&drain);
  drain.fd = -1;  // the fixture's pty closes it
  EXPECT_EQ(dev.written, 65536u);
  EXPECT_GE(dev.pollouts, 128);
  EXPECT_EQ(drain.failed_reads, 0);
  EXPECT_TRUE(log.texts().empty()) << log.texts().size() << " lines, first: " << log.texts()[0];
}

ssize_t g_fake_result;
int g_fake_errno;
ssize_t fake_read(int, void*, size_t) {
  ++g_rec.reads;
  if (g_fake_result < 0) errno = g_fake_errno;
  return g_fake_result;
}

TEST_F(DeviceFileHandlerTest, Process_ReadError_IsLoggedOrSilentAndChangesNothing) {
  Device dev(pty.slave_path, 64, &mux);
  ASSERT_EQ(dev.start_open(false, true), 0);
  int fd = dev.fd;
  const std::string head = "process: read " + pty.slave_path;
  struct Case {
    const char* name;
    ssize_t result;
    int err;           // errno the read fails with
    std::string line;  // empty: silent
  };
  const Case cases[] = {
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

  // The same on the real device: nothing waiting is a silent EAGAIN.
  LogCapture log;
  dev.process(POLLIN);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(registered_events(mux, &dev), POLLIN);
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

// ------------------------------------------------- hang-ups and retry runs

std::string hang_up_line(const std::string& path) {
  return with_errno("process: read " + path + " return 0", 0);
}

// Points `link` at `target`, replacing what it pointed at.
void point(const std::string& link, const std::string& target) {
  unlink(link.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
}

// A device that overrides process in the way of a daemon with its own hang-up
// policy: the stock process reads, then the daemon closes the device and
// leaves it closed.
class OwnPolicyDevice : public Device {
 public:
  using Device::Device;
  void process(int events) override {
    DeviceFileHandler::process(events);
    if (fd >= 0 && (events & (POLLHUP | POLLERR))) {
      ++hang_ups;
      close_unreg();
    }
  }
  int hang_ups = 0;
};

TEST_F(DeviceFileHandlerTest,
       HangUp_OfTheStockHandler_IsLoggedOnceAndTheDeviceReopenedWithoutSpin) {
  TempDir dir;
  const std::string path = dir.file("ttyUSB");
  point(path, pty.slave_path);
  Device dev(path, 64, &mux);
  Notified n;
  n.stop = true;
  dev.register_open_notify(&notify, &n);
  ASSERT_EQ(dev.start_open(false, true), 0);
  ASSERT_GE(dev.fd, 0);

  // The master goes (POLLIN | POLLERR | POLLHUP, then a read of 0) and with it
  // the slave's node: the link dangles.
  tarvex::test::close_fd(pty.master);
  LogCapture log;
  g_rec = Recorded();
  {
    ScopedCall count(&tarvex::sys::Calls::read, &counting_read);
    ScopedCall record(&tarvex::sys::Calls::open, &recording_open);
    EXPECT_FALSE(run_loop(mux, 350));
  }
  EXPECT_EQ(g_rec.reads, 1) << "the loop went on reading the dead device";
  // The hang-up line, then the first failed retry (the others are counted).
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{hang_up_line(path), failure_line(path, ENOENT)}));
  EXPECT_GE(g_rec.open_flags.size(), 1u) << "not retried by timer";
  EXPECT_EQ(dev.fd, -1);
  EXPECT_FALSE(registered(mux, &dev));
  EXPECT_NE(dev.reopen_timer, nullptr);

  // The device comes back (another pty at the same path): reopened and read.
  Pty second;
  point(path, second.slave_path);
  log.clear();
  ASSERT_TRUE(run_loop(mux)) << "not reopened";
  EXPECT_EQ(log.texts(), (std::vector<std::string>{success_line(path)}));
  EXPECT_EQ(n.calls, 2);
  EXPECT_EQ(registered_events(mux, &dev), POLLIN);
  dev.on_data = stop_loop;
  ASSERT_EQ(write(second.master, "back", 4), 4);
  ASSERT_TRUE(run_loop(mux));
  EXPECT_EQ(dev.seen.back(), "back");

  // A daemon that overrides process and calls the stock one first keeps its
  // own policy: no release or retry of the library's follows.
  OwnPolicyDevice own(second.slave_path, 64, &mux);
  ASSERT_EQ(own.start_open(false, true), 0);
  dev.close_unreg();
  tarvex::test::close_fd(second.master);
  log.clear();
  g_rec = Recorded();
  {
    ScopedCall record(&tarvex::sys::Calls::open, &recording_open);
    EXPECT_FALSE(run_loop(mux, 250));
  }
  EXPECT_EQ(own.hang_ups, 1);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{hang_up_line(second.slave_path)}));
  EXPECT_TRUE(g_rec.open_flags.empty());
  EXPECT_EQ(own.reopen_timer, nullptr);
  EXPECT_TRUE(mux.timers.timer_list.empty());

  // Without a path there is nothing to reopen: the device is only released.
  Pty third;
  Device unnamed("", 64, &mux);
  unnamed.fd = dup(third.slave);
  ASSERT_EQ(mux.register_fd(&unnamed, POLLIN), 0);
  own.close_unreg();
  tarvex::test::close_fd(third.master);
  log.clear();
  EXPECT_FALSE(run_loop(mux, 100));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{hang_up_line("")}));
  EXPECT_EQ(unnamed.fd, -1);
  EXPECT_FALSE(registered(mux, &unnamed));
  EXPECT_EQ(unnamed.reopen_timer, nullptr);
  EXPECT_TRUE(mux.timers.timer_list.empty());
}

TEST_F(DeviceFileHandlerTest, EventAndEndOfInputLines_ShowCauseZeroNotAnErrnoLeftFromEarlier) {
  // The unexpected-event line with every kind of report, and the line of a
  // read of 0, each after a failed call elsewhere left errno at EIO.
  const int kinds[] = {POLLHUP, POLLERR, POLLNVAL, POLLOUT | POLLHUP, POLLIN};
  for (int events : kinds) {
    SCOPED_TRACE(events);
    Device dev(pty.slave_path, 64, &mux);
    ASSERT_EQ(dev.start_open(false, true), 0);
    const int fd = dev.fd;
    g_fake_result = 0;
    LogCapture log;
    {
      ScopedCall fake(&tarvex::sys::Calls::read, &fake_read);
      errno = EIO;
      dev.process(events);
    }
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_NE(log.texts()[0].find(" [0(" + std::string(strerror(0)) + ")]\n"), std::string::npos)
        << log.texts()[0];
    EXPECT_EQ(errno, EIO) << "the log line changed errno";
    if (events == POLLNVAL) ::close(fd);  // dropped, never closed, by the handler
  }
}

TEST_F(DeviceFileHandlerTest, Close_OfARegisteredDevice_EndsItsPollingEvenWhenTheNumberIsReused) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "number reused by an unrelated pipe" : "number left closed");
    Device dev(pty.slave_path, 64, &mux);
    ASSERT_GE(dev.open_reg(), 0);
    const int old_fd = dev.fd;
    EXPECT_FALSE(run_loop(mux, 20));  // the arrays now poll old_fd
    tarvex::test::Pipe unrelated;
    ASSERT_EQ(write(unrelated.w, "u", 1), 1);
    EXPECT_EQ(dev.close(), 0);
    if (reuse) {
      ASSERT_EQ(dup2(unrelated.r, old_fd), old_fd);
    }
    LogCapture log;
    EXPECT_FALSE(run_loop(mux, 100));
    EXPECT_EQ(dev.calls, 0) << "handed the unrelated descriptor's input";
    EXPECT_TRUE(log.lines().empty()) << "polled the closed number";
    EXPECT_TRUE(registered(mux, &dev)) << "close() does not unregister";
    for (unsigned i = 0; i < mux.polling_count; ++i) EXPECT_NE(mux.polling_fds[i].fd, old_fd);
    if (reuse) ::close(old_fd);
  }
}

// Virtual time: the clock of the library runs ahead of the boot-time clock by
// g_skew_ms, and a poll that finds nothing ready returns at once and moves the
// clock on by its timeout (1 ms at least). A minute of retries then takes a
// few milliseconds, while real descriptors still report at once. Past tarvex::test::kLoopGuardMs
// of real time the loop is stopped, so a loop that spins fails the test
// rather than hanging it.
int64_t g_skew_ms = 0;
int g_real_start_ms = 0;
Multiplexer* g_virtual_loop = nullptr;

int virtual_clock(clockid_t id, timespec* t) {
  int r = clock_gettime(id, t);
  int64_t ns = static_cast<int64_t>(t->tv_nsec) + (g_skew_ms % 1000) * 1000000;
  t->tv_sec += static_cast<time_t>(g_skew_ms / 1000 + ns / 1000000000);
  t->tv_nsec = static_cast<long>(ns % 1000000000);
  return r;
}

int virtual_poll(pollfd* fds, nfds_t count, int timeout) {
  if (now_ms() - g_real_start_ms > static_cast<int>(tarvex::test::kLoopGuardMs)) {
    g_virtual_loop->running = false;
    return 0;
  }
  int ready = ::poll(fds, count, 0);
  if (ready == 0 && timeout >= 0) g_skew_ms += timeout > 0 ? timeout : 1;
  return ready;
}

// Runs the loop in virtual time for at most `limit_ms` of it; true when it was
// stopped from inside.
bool run_virtual(Multiplexer& mux, unsigned limit_ms) {
  ScopedCall clock(&tarvex::sys::Calls::clock_gettime, &virtual_clock);
  ScopedCall poll(&tarvex::sys::Calls::poll, &virtual_poll);
  g_virtual_loop = &mux;
  g_real_start_ms = now_ms();
  bool stopped = run_loop(mux, limit_ms);
  return stopped && now_ms() - g_real_start_ms <= static_cast<int>(tarvex::test::kLoopGuardMs);
}

// The failure count of a periodic retry line, or -1 when `text` is not one.
long periodic_count(const std::string& text, const std::string& path, int err) {
  std::string head = with_errno("start_open: open " + path + " failed", err);
  head.pop_back();  // the newline
  const std::string tail = " times since the last line\n";
  if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + 1 + tail.size() ||
      text[head.size()] != ' ' || text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return -1;
  return std::stol(text.substr(head.size() + 1, text.size() - tail.size() - head.size() - 1));
}

TEST_F(DeviceFileHandlerTest, RetryRun_LogsItsFirstFailureThenOneLineAMinuteWithTheCount) {
  TempDir dir;
  const std::string path = dir.file("ttyACM");
  Device dev(path, 64, &mux);
  Notified n;
  n.stop = true;
  dev.register_open_notify(&notify, &n);
  LogCapture log;
  g_skew_ms = 0;
  ASSERT_EQ(dev.start_open(false, true), 0);
  // The device appears after 150 s of virtual time: 1,500 tries.
  struct Link {
    std::string target, path;
  } link{pty.slave_path, path};
  {
    ScopedCall clock(&tarvex::sys::Calls::clock_gettime, &virtual_clock);
    mux.timers.create_timer(
        150000,
        +[](void* p) {
          Link* l = static_cast<Link*>(p);
          if (symlink(l->target.c_str(), l->path.c_str()) != 0)
            ADD_FAILURE() << "symlink: " << strerror(errno);
        },
        &link);
  }
  {
    ScopedCall record(&tarvex::sys::Calls::open, &recording_open);
    ASSERT_TRUE(run_virtual(mux, 200000)) << "never reopened, or the loop spun";
  }
  const size_t tries = g_rec.open_flags.size();
  EXPECT_GE(tries, 1300u);
  EXPECT_LE(tries, 1500u);
  // First failure, one line at 60 s and at 120 s with the count since the line
  // before, then the success line: 4 lines for 1,500 tries.
  auto texts = log.texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], failure_line(path, ENOENT));
  long first = periodic_count(texts[1], path, ENOENT);
  long second = periodic_count(texts[2], path, ENOENT);
  EXPECT_GE(first, 500) << texts[1];
  EXPECT_LE(first, 600) << texts[1];
  EXPECT_GE(second, 500) << texts[2];
  EXPECT_LE(second, 600) << texts[2];
  EXPECT_EQ(texts[3], success_line(path));
  EXPECT_EQ(n.calls, 1);

  // The success ended the run: the next failure is logged at once again.
  dev.close_unreg();
  unlink(path.c_str());
  log.clear();
  ASSERT_EQ(dev.start_open(false, true), 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{failure_line(path, ENOENT)}));
}

TEST_F(DeviceFileHandlerTest, DeviceUnpluggedForAMinute_LogsABoundedNumberOfLinesAndComesBack) {
  // A stock handler on a device that hangs up and stays away for a minute of
  // virtual time before it is plugged in again.
  TempDir dir;
  const std::string path = dir.file("ttyUSB0");
  point(path, pty.slave_path);
  Device dev(path, 64, &mux);
  Notified n;
  n.stop = true;
  dev.register_open_notify(&notify, &n);
  ASSERT_EQ(dev.start_open(false, true), 0);
  n.calls = 0;
  g_skew_ms = 0;
  Pty second;
  struct Plug {
    std::string target, path;
  } plug{second.slave_path, path};
  {
    ScopedCall clock(&tarvex::sys::Calls::clock_gettime, &virtual_clock);
    mux.timers.create_timer(
        60000,
        +[](void* p) {
          Plug* l = static_cast<Plug*>(p);
          unlink(l->path.c_str());
          if (symlink(l->target.c_str(), l->path.c_str()) != 0)
            ADD_FAILURE() << "symlink: " << strerror(errno);
        },
        &plug);
  }
  tarvex::test::close_fd(pty.master);  // unplugged
  LogCapture log;
  g_rec = Recorded();
  {
    ScopedCall record(&tarvex::sys::Calls::open, &recording_open);
    ASSERT_TRUE(run_virtual(mux, 120000)) << "never came back, or the loop spun";
  }
  EXPECT_EQ(n.calls, 1);
  EXPECT_GE(g_rec.open_flags.size(), 500u) << "not retried through the minute";
  // The hang-up, the first failure, at most one line for the minute, the
  // success: against 600 lines of one per try.
  auto texts = log.texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_LE(texts.size(), 4u);
  EXPECT_EQ(texts.front(), hang_up_line(path));
  EXPECT_EQ(texts[1], failure_line(path, ENOENT));
  EXPECT_EQ(texts.back(), success_line(path));
  dev.on_data = stop_loop;
  ASSERT_EQ(write(second.master, "again", 5), 5);
  ASSERT_TRUE(run_loop(mux));
  EXPECT_EQ(dev.seen.back(), "again");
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

// --------------------------------------------------- terminal set-up failing

// When the terminal cannot be put into raw mode the failure is ignored: the
// open still succeeds, is logged, registers and notifies, input is read as
// usual, and the terminal keeps its settings.
int fail_tcgetattr(int, termios*) {
  errno = EIO;
  return -1;
}
int fail_tcsetattr(int, int, const termios*) {
  errno = EPERM;
  return -1;
}

TEST(DeviceFileHandlerFaultTest, TerminalSetUpFailing_IsIgnoredAndTheOpenedDeviceWorks) {
  for (bool get_fails : {true, false}) {
    SCOPED_TRACE(get_fails ? "tcgetattr fails" : "tcsetattr fails");
    Pty pty;  // the test keeps a slave open to read the settings back
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    Multiplexer mux;
    const int fds = open_fd_count();
    LogCapture log;
    Notified notified;
    {
      Device dev(pty.slave_path, 64, &mux);
      std::string got;
      dev.on_data = [&got](Device&, DataBuffer& buf) { consume_all(buf, got); };
      dev.register_open_notify(notify, &notified);
      {
        ScopedCall get(&tarvex::sys::Calls::tcgetattr,
                       get_fails ? &fail_tcgetattr : tarvex::sys::kRealCalls.tcgetattr);
        ScopedCall set(&tarvex::sys::Calls::tcsetattr,
                       get_fails ? tarvex::sys::kRealCalls.tcsetattr : &fail_tcsetattr);
        EXPECT_EQ(dev.start_open(false, true), 0);
      }
      ASSERT_GE(dev.fd, 0);
      EXPECT_EQ(log.texts(), (std::vector<std::string>{success_line(pty.slave_path)}));
      EXPECT_EQ(notified.calls, 1);
      EXPECT_EQ(dev.reopen_timer, nullptr);
      EXPECT_EQ(registered_events(mux, &dev), POLLIN);

      // Still in the terminal's old (canonical) mode: a line arrives whole.
      termios after{};
      ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
      EXPECT_EQ(after.c_lflag, before.c_lflag);
      EXPECT_EQ(after.c_iflag, before.c_iflag);
      write_master(pty, "ok\n");
      ASSERT_NE(tarvex::test::wait_for(dev.fd, POLLIN) & POLLIN, 0);
      dev.process(POLLIN);
      EXPECT_EQ(got, "ok\n");
    }
    EXPECT_EQ(open_fd_count(), fds);
  }
}

}  // namespace
