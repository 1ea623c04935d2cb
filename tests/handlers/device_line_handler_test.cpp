// SPDX-License-Identifier: Apache-2.0
#include <tarvex/device_line_handler.h>
#include <tarvex/multiplexer.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"
#include "sys_fault.h"
#include "tests/support/loop_guard.h"

namespace {

using tarvex::test::run_until;

// Records what it is told; a line beginning with 'T' starts a transaction,
// one beginning with 'I' a transaction that ends before process_line returns.
class Lines : public DeviceLineHandler {
 public:
  Lines(const std::string& path, Multiplexer* loop, unsigned long size, unsigned long max_line)
      : DeviceLineHandler(path, loop, true, size, max_line) {}
  bool process_line(const uint8_t* line, size_t len) override {
    got.emplace_back(reinterpret_cast<const char*>(line), len);
    if (!pause_on_t || len == 0) return false;
    if (line[0] == 'I') trans_finished();
    return line[0] == 'T' || line[0] == 'I';
  }
  void on_opened() override { ++opened; }
  void on_gone(int err) override { gone.push_back(err); }

  std::vector<std::string> got;
  std::vector<int> gone;
  int opened = 0;
  bool pause_on_t = false;
};

// What the handler must hand on for `input`: each complete line, a CR before
// its newline removed, lines longer than `limit` (CR included) left out.
std::vector<std::string> model(const std::string& input, size_t limit, bool strip_cr) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf; (lf = input.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = input.substr(start, lf - start);
    if (line.size() > limit) continue;
    if (strip_cr && !line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Feeds `input` to the handler's buffer in the pieces `cuts` gives, as reads
// would, ending each transaction as soon as its line was handed on.
void feed(Lines& h, const std::string& input, const std::vector<size_t>& cuts) {
  size_t at = 0;
  auto push = [&](size_t end) {
    while (at < end) {
      DataBuffer& b = h.buffer;
      size_t room = b.capacity - b.offset - b.length;
      size_t n = std::min(room, end - at);
      ASSERT_GT(n, 0u) << "the handler left no room";
      std::memcpy(b.data + b.offset + b.length, input.data() + at, n);
      b.length += n;
      at += n;
      h.process_data(b);
      while (h.trans_pending()) h.trans_finished();
    }
  };
  for (size_t c : cuts) push(c);
  push(input.size());
}

TEST(DeviceLineHandlerModelTest, EveryChunkingOfShortInputs_GivesTheLinesOfTheModel) {
  // Short enough for every cutting (2^(n-1) of them), long enough to cross
  // the limit (8) and the buffer (12) within one input.
  const char* inputs[] = {
      "ab\ncd\r\n\n", "toolongline\nok",  "T1\nI\nT2\r\nI", "\r\r\n123456789\n",
      "partial",      "abcdefghijk\nq\n", "1234567\r\n\n",
  };
  // Open (unregistered) on a pty: a handler without a descriptor only clears
  // a transaction's pause.
  tarvex::test::Pty pty;
  for (bool strip : {true, false}) {
    for (bool pause : {false, true}) {
      for (const char* in : inputs) {
        const std::string input = in;
        const size_t n = input.size();
        // Every way of cutting the input: bit i of `mask` cuts after byte i.
        for (unsigned mask = 0; mask < (1u << (n - 1)); ++mask) {
          std::vector<size_t> cuts;
          for (size_t i = 0; i + 1 < n; ++i) {
            if (mask & (1u << i)) cuts.push_back(i + 1);
          }
          Multiplexer loop;
          tarvex::test::LogCapture quiet;
          Lines h(pty.slave_path, &loop, 12, 8);
          ASSERT_GE(h.open(false), 0);
          h.strip_cr = strip;
          h.pause_on_t = pause;
          feed(h, input, cuts);
          ASSERT_EQ(h.got, model(input, 8, strip))
              << "input \"" << input << "\" cuts " << ::testing::PrintToString(cuts);
        }
      }
    }
  }
}

TEST(DeviceLineHandlerModelTest, RandomLongInputsInRandomReads_GiveTheLinesOfTheModel) {
  std::mt19937 rng(7);
  tarvex::test::Pty pty;
  for (int round = 0; round < 300; ++round) {
    std::string input;
    const int lines = 1 + rng() % 40;
    for (int i = 0; i < lines; ++i) {
      const int len = rng() % 3 == 0 ? rng() % 100 : rng() % 20;
      for (int j = 0; j < len; ++j) input += static_cast<char>('a' + rng() % 26);
      if (rng() % 3 == 0) input += '\r';
      if (rng() % 5 == 0) input.insert(input.size() - len, rng() % 2 ? "T" : "I");
      input += '\n';
    }
    if (rng() % 2) input += "tail";
    std::vector<size_t> cuts;
    for (size_t at = 0; at < input.size(); at += 1 + rng() % 37) cuts.push_back(at);
    SCOPED_TRACE("round " + std::to_string(round));
    Multiplexer loop;
    tarvex::test::LogCapture quiet;
    Lines h(pty.slave_path, &loop, 64, 32);
    ASSERT_GE(h.open(false), 0);
    h.pause_on_t = true;
    feed(h, input, cuts);
    ASSERT_EQ(h.got, model(input, 32, true));
  }
}

class DeviceLineHandlerTest : public ::testing::Test {
 protected:
  // Raw mode on the master's side too, so what the test writes arrives as is.
  void SetUp() override {
    termios t{};
    ASSERT_EQ(tcgetattr(pty.master, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(pty.master, TCSANOW, &t), 0);
  }
  void write_master(const std::string& s) {
    ASSERT_EQ(::write(pty.master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  tarvex::test::LogCapture log;
  tarvex::test::Pty pty;
  Multiplexer loop;
};

TEST_F(DeviceLineHandlerTest, OpenedLinesAndACommandLine_GoThroughARealPty) {
  Lines h(pty.slave_path, &loop, 256, 64);
  h.start_open(false, true);
  ASSERT_GE(h.fd, 0);
  EXPECT_EQ(h.opened, 1);
  write_master("$GPGGA,1\r\n$GP");
  ASSERT_TRUE(run_until(loop, [&] { return h.got.size() == 1; }));
  write_master("RMC,2\r\n");
  ASSERT_TRUE(run_until(loop, [&] { return h.got.size() == 2; }));
  EXPECT_EQ(h.got, (std::vector<std::string>{"$GPGGA,1", "$GPRMC,2"}));

  ASSERT_TRUE(h.send_line("$PMTK101*32", true));
  std::string echoed;
  ASSERT_TRUE(run_until(loop, [&] {
    char buf[64];
    pollfd p{pty.master, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) {
      ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n > 0) echoed.append(buf, static_cast<size_t>(n));
    }
    return echoed.size() >= 13;
  }));
  EXPECT_EQ(echoed, "$PMTK101*32\r\n");
  EXPECT_EQ(h.queued_output(), 0u);
  EXPECT_TRUE(h.gone.empty());
}

TEST_F(DeviceLineHandlerTest, OpenLines_SuccessAtInfoAndFailureAtError) {
  constexpr int kInfo = 4;
  constexpr int kError = 6;
  Lines missing("/nonexistent-tarvex-dir/tty", &loop, 256, 64);
  missing.start_open(false, true);
  Lines present(pty.slave_path, &loop, 256, 64);
  present.start_open(false, true);
  ASSERT_GE(present.fd, 0);
  const std::vector<tarvex::test::LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].prio, kError) << lines[0].text;
  EXPECT_EQ(lines[1].text, "start_open: open " + pty.slave_path + " success\n");
  EXPECT_EQ(lines[1].prio, kInfo);
}

TEST_F(DeviceLineHandlerTest, MasterClosed_ReportsGoneOnceClosedWithARetryArmed) {
  Lines h(pty.slave_path, &loop, 256, 64);
  h.start_open(false, true);
  ASSERT_GE(h.fd, 0);
  tarvex::test::close_fd(pty.slave);
  write_master("$GPGSV,partial");
  ASSERT_TRUE(run_until(loop, [&] { return h.buffer.length > 0; }));
  tarvex::test::close_fd(pty.master);
  ASSERT_TRUE(run_until(loop, [&] { return !h.gone.empty(); }));
  EXPECT_EQ(h.gone.size(), 1u);
  EXPECT_EQ(h.fd, -1);
  EXPECT_NE(h.reopen_timer, nullptr) << "the retry is armed";
  EXPECT_EQ(h.buffer.length, 0u) << "the partial line of the old device is dropped";
  EXPECT_TRUE(h.got.empty());
  errno = 0;
  EXPECT_FALSE(h.send_line("X"));
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(DeviceLineHandlerTest, ReadOfZeroBytes_IsADeviceGoneWithCauseZero) {
  Lines h(pty.slave_path, &loop, 256, 64);
  h.start_open(false, true);
  ASSERT_GE(h.fd, 0);
  tarvex::test::ScopedCall eof(
      &tarvex::sys::Calls::read, +[](int, void*, size_t) -> ssize_t { return 0; });
  write_master("x");
  ASSERT_TRUE(run_until(loop, [&] { return !h.gone.empty(); }));
  EXPECT_EQ(h.gone, (std::vector<int>{0}));
  EXPECT_EQ(h.fd, -1);
}

TEST_F(DeviceLineHandlerTest, GoneHookMayDeleteTheHandler) {
  struct Deleting : Lines {
    using Lines::Lines;
    bool* deleted = nullptr;
    void on_gone(int) override {
      *deleted = true;
      delete this;
    }
  };
  bool deleted = false;
  const int fds_before = tarvex::test::open_fd_count();
  auto* h = new Deleting(pty.slave_path, &loop, 256, 64);
  h->deleted = &deleted;
  h->start_open(false, true);
  tarvex::test::ScopedCall eio(
      &tarvex::sys::Calls::read, +[](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
      });
  write_master("x");
  ASSERT_TRUE(run_until(loop, [&] { return deleted; }));
  EXPECT_EQ(tarvex::test::open_fd_count(), fds_before);
  EXPECT_TRUE(loop.timers.timer_list.empty()) << "no retry left behind by a deleted handler";
}

TEST_F(DeviceLineHandlerTest, OutputBeyondTheBound_IsRefusedWholeWithEnobufs) {
  Lines h(pty.slave_path, &loop, 256, 64);
  h.start_open(false, true);
  ASSERT_GE(h.fd, 0);
  const std::string chunk(4096, 'x');
  size_t taken = 0;
  while (h.send(chunk.data(), chunk.size())) taken += chunk.size();
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_LE(h.queued_output(), DeviceLineHandler::kMaxQueuedOutput);
  EXPECT_GE(taken, DeviceLineHandler::kMaxQueuedOutput) << "the kernel took some at once";
  // A length so large that it wraps around when added to what waits.
  const size_t queued = h.queued_output();
  ASSERT_GT(queued, 0u);
  errno = 0;
  EXPECT_FALSE(h.send(chunk.data(), SIZE_MAX - queued + 2));
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(h.queued_output(), queued);
  // No bytes behind a length: refused, and output goes on.
  errno = 0;
  EXPECT_FALSE(h.send(nullptr, 16));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(h.queued_output(), queued);
}

}  // namespace

namespace {

// A device that floods without a newline: the handler drops the run with one
// log line, serves the line after it and stays usable.
TEST_F(DeviceLineHandlerTest, FloodWithoutNewline_IsDroppedWithOneLogLine) {
  Lines h(pty.slave_path, &loop, 256, 64);
  h.start_open(false, true);
  ASSERT_GE(h.fd, 0);
  log.clear();
  const std::string junk(4096, 'j');
  std::thread writer([&] {
    for (int i = 0; i < 256; ++i) {  // 1 MiB through the pty
      for (size_t off = 0; off < junk.size();) {
        ssize_t w = ::write(pty.master, junk.data() + off, junk.size() - off);
        if (w > 0) off += static_cast<size_t>(w);
      }
    }
    const char tail[] = "\r\nok\r\n";
    if (::write(pty.master, tail, sizeof tail - 1) < 0) std::abort();
  });
  const bool served = run_until(
      loop, [&] { return !h.got.empty(); }, 20000);
  writer.join();
  ASSERT_TRUE(served);
  EXPECT_EQ(h.got, (std::vector<std::string>{"ok"}));
  size_t dropped_lines = 0;
  for (const auto& l : log.texts()) dropped_lines += l.find("dropped") != std::string::npos;
  EXPECT_EQ(dropped_lines, 1u);
}

}  // namespace

namespace {

int g_closed_fd = -1;  // the number whose close the test watches for

// A descriptor closed behind the handler's back: the loop reports it invalid,
// and the handler drops the number without closing it (it may be another
// descriptor's by then).
TEST_F(DeviceLineHandlerTest, InvalidDescriptor_IsDroppedNotClosedAndReportedGone) {
  Lines h(pty.slave_path, &loop, 256, 64);
  h.start_open(false, true);
  ASSERT_GE(h.fd, 0);
  g_closed_fd = h.fd;
  ::close(h.fd);
  static bool closed_again;
  closed_again = false;
  tarvex::test::ScopedCall watch(
      &tarvex::sys::Calls::close, +[](int fd) {
        if (fd == g_closed_fd) closed_again = true;
        return tarvex::sys::kRealCalls.close(fd);
      });
  ASSERT_TRUE(run_until(loop, [&] { return !h.gone.empty(); }));
  EXPECT_EQ(h.gone, (std::vector<int>{EBADF}));
  EXPECT_EQ(h.fd, -1);
  EXPECT_FALSE(closed_again);
}

}  // namespace
