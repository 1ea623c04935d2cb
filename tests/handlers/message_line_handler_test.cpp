// SPDX-License-Identifier: Apache-2.0
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"
#include "sys_fault.h"

namespace {

using Lines = std::vector<std::string>;

// Records the lines it is given. A line for which `starts` returns true starts
// a transaction; `inside` runs during process_line (before it returns).
class LineRecorder : public MessageLineHandler {
 public:
  LineRecorder(int fd, Multiplexer* m, unsigned long size, unsigned long max_line_len)
      : MessageLineHandler(fd, m, size, max_line_len) {}

  bool process_line(const uint8_t* line, size_t len) override {
    EXPECT_GE(line, buffer.data);
    EXPECT_LE(line + len, buffer.data + buffer.capacity);
    std::string s(reinterpret_cast<const char*>(line), len);
    lines.push_back(s);
    if (inside) inside(this);
    return starts && starts(s);
  }
  void on_closed() override { ++closed; }
  void on_error(int err) override { errors.push_back(err); }

  std::string unread() const {
    return std::string(reinterpret_cast<const char*>(buffer.data + buffer.offset), buffer.length);
  }
  int mask() const {
    size_t i = multiplexer->find_handler(const_cast<LineRecorder*>(this));
    return i == multiplexer->entries.size() ? -1 : multiplexer->entries[i].events;
  }

  Lines lines;
  std::function<bool(const std::string&)> starts;
  std::function<void(LineRecorder*)> inside;
  int closed = 0;
  std::vector<int> errors;
};

class MessageLineHandlerTest : public ::testing::Test {
 protected:
  void make(unsigned long size, unsigned long max_line_len) {
    handler = new LineRecorder(pair.a, &loop, size, max_line_len);
    pair.a = -1;  // owned by the handler now
    ASSERT_EQ(loop.register_fd(handler, POLLIN), 0);
  }
  void TearDown() override { delete handler; }

  // Writes `bytes` as the client would, then runs one pass of the loop: a timer
  // due at once clears `running`, so run() polls without waiting, serves every
  // ready handler once and returns.
  void send_and_pump(const std::string& bytes) {
    ASSERT_EQ(::write(pair.b, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    pump();
  }
  void pump() {
    loop.running = true;
    loop.timers.create_timer(
        0, +[](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
    ASSERT_EQ(loop.run(), 0);
  }

  tarvex::test::SocketPair pair;
  Multiplexer loop;
  LineRecorder* handler = nullptr;
};

TEST_F(MessageLineHandlerTest, ProcessData_CutsReadsIntoLines) {
  struct Case {
    const char* name;
    unsigned long size;
    unsigned long max_line_len;
    std::vector<std::string> reads;
    Lines lines;
    std::string unread;  // left at the start of the storage
    bool discarding;
  };
  const std::vector<Case> cases = {
      {"several lines in one read", 64, 16, {"ab\ncd\n"}, {"ab", "cd"}, "", false},
      {"line split across reads", 64, 16, {"ab\ncd", "e\n"}, {"ab", "cde"}, "", false},
      {"unfinished tail kept", 64, 16, {"ab\ncd"}, {"ab"}, "cd", false},
      {"empty line", 64, 16, {"\n", "\n"}, {"", ""}, "", false},
      {"carriage return kept", 64, 16, {"ab\r\n"}, {"ab\r"}, "", false},
      {"NUL inside a line",
       64,
       16,
       {std::string("a\0b\n", 4)},
       {std::string("a\0b", 3)},
       "",
       false},
      {"tail at the limit kept", 64, 4, {"abcd"}, {}, "abcd", false},
      {"tail above the limit dropped", 64, 4, {"abcde"}, {}, "", true},
      {"discard ends at newline, rest handed on", 64, 4, {"abcde", "gh\nij\n"}, {"ij"}, "", false},
      {"discard goes on over reads without newline",
       64,
       4,
       {"abcde", "fgh", "i\nk\nl"},
       {"k"},
       "l",
       false},
      {"complete line above the limit dropped", 64, 4, {"abcdefgh\nx"}, {}, "x", false},
      {"line completed above the limit dropped", 64, 4, {"abc", "defg\n"}, {}, "", false},
      {"tail filling the buffer dropped although under the limit",
       8,
       100,
       {"abcdefgh", "ij\nok\n"},
       {"ok"},
       "",
       false},
      {"tail one short of the buffer kept", 8, 100, {"abcdefg", "\n"}, {"abcdefg"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarvex::test::SocketPair p;
    LineRecorder h(p.a, &loop, c.size, c.max_line_len);
    p.a = -1;
    ASSERT_EQ(loop.register_fd(&h, POLLIN), 0);
    for (const std::string& r : c.reads) {
      ASSERT_EQ(::write(p.b, r.data(), r.size()), static_cast<ssize_t>(r.size()));
      pump();
    }
    EXPECT_EQ(h.lines, c.lines);
    EXPECT_EQ(h.buffer.offset, 0U);
    EXPECT_EQ(h.unread(), c.unread);
    EXPECT_EQ(h.discarding, c.discarding);
    EXPECT_FALSE(h.trans_pending);
    EXPECT_TRUE(h.errors.empty());
    EXPECT_EQ(h.closed, 0);
    EXPECT_EQ(h.mask(), POLLIN);
  }
}

TEST_F(MessageLineHandlerTest, LineAboveTheLimit_IsDroppedWithOneLogLineHoweverItArrives) {
  // A line of `len` bytes and then "ok", with max_line_len 1024, cut into
  // reads: the first ones as listed (or all of `every` bytes), the rest in one.
  constexpr unsigned long kMax = 1024;
  struct Case {
    const char* name;
    size_t len;
    std::vector<size_t> reads;
    size_t every;
  };
  const Case cases[] = {
      {"3009 in one read", 3009, {}, 0},
      {"3009 as 1000 + 2009", 3009, {1000}, 0},
      {"3009 as 1500 + 1509", 3009, {1500}, 0},
      {"3009 with the tail at the limit first", 3009, {1024}, 0},
      {"3009 with the tail one above the limit first", 3009, {1025}, 0},
      {"3009 in reads of 100", 3009, {}, 100},
      {"1025 in one read", 1025, {}, 0},
      {"1025 as 1024 + 1", 1025, {1024}, 0},
      {"1024 in one read", 1024, {}, 0},
      {"1024 as 1000 + 24", 1024, {1000}, 0},
      {"1024 in reads of 100", 1024, {}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarvex::test::SocketPair p;
    LineRecorder h(p.a, &loop, 4096, kMax);
    p.a = -1;
    ASSERT_EQ(loop.register_fd(&h, POLLIN), 0);
    const std::string line(c.len, 'x');
    const std::string input = line + "\nok\n";
    tarvex::test::LogCapture log;
    size_t at = 0;
    for (size_t i = 0; at < input.size(); ++i) {
      size_t n = input.size() - at;
      if (i < c.reads.size()) n = c.reads[i];
      if (c.every != 0 && c.every < n) n = c.every;
      ASSERT_EQ(::write(p.b, input.data() + at, n), static_cast<ssize_t>(n));
      pump();
      at += n;
    }
    if (c.len > kMax) {
      EXPECT_EQ(h.lines, (Lines{"ok"}));
      EXPECT_EQ(log.texts(), (std::vector<std::string>{"process_data: fd " + std::to_string(h.fd) +
                                                       " line longer than 1024 bytes dropped\n"}));
    } else {
      EXPECT_EQ(h.lines, (Lines{line, "ok"}));
      EXPECT_TRUE(log.texts().empty());
    }
    EXPECT_FALSE(h.discarding);
    EXPECT_EQ(h.unread(), "");
  }
}

// What each read returns in LongLineInManyReads_*: the reads come from memory
// through the system-call seam, so that searching is most of their cost.
std::string g_read_source;

TEST_F(MessageLineHandlerTest, LongLineInManyReads_CostsTimeInProportionToItsLength) {
  // 16 MiB in 1024 reads of 16 KiB, once as one line and once as lines of 16 KiB:
  // the same reads and bytes. Searching the whole unfinished line again on
  // every read would search 8 GiB for the one line, 500 times its length.
  constexpr size_t kRead = 16384;
  constexpr size_t kReads = 1024;
  constexpr double kTolerance = 8.0;  // the one line may cost this many times the short ones
  tarvex::test::ScopedCall feed(
      &tarvex::sys::Calls::read, +[](int, void* buf, size_t room) -> ssize_t {
        const size_t n = std::min(room, g_read_source.size());
        std::memcpy(buf, g_read_source.data(), n);
        return static_cast<ssize_t>(n);
      });
  auto cpu_seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  auto run = [&](bool one_line) {
    LineRecorder h(-1, &loop, kRead * kReads + 1, kRead * kReads);
    std::memset(h.buffer.data, 0, h.buffer.capacity);  // its pages are not part of the figure
    g_read_source.assign(kRead, 'x');
    if (!one_line) g_read_source.back() = '\n';
    const double start = cpu_seconds();
    for (size_t i = 0; i < kReads; ++i) {
      if (i == kReads - 1) g_read_source.back() = '\n';
      h.process(POLLIN);  // one read
    }
    const double spent = cpu_seconds() - start;
    EXPECT_EQ(h.lines.size(), one_line ? 1U : kReads);
    EXPECT_EQ(h.lines.back().size(), one_line ? kRead * kReads - 1 : kRead - 1);
    EXPECT_TRUE(h.errors.empty());
    return spent;
  };
  const double short_lines = run(false);
  const double one_line = run(true);
  EXPECT_LT(one_line, kTolerance * short_lines)
      << "one line: " << one_line << " s, short lines: " << short_lines << " s";
}

TEST_F(MessageLineHandlerTest, LineStartingTransaction_PausesReadingUntilTransFinished) {
  make(64, 16);
  handler->starts = [](const std::string& s) { return s == "x"; };
  send_and_pump("x\ny\nz");
  EXPECT_EQ(handler->lines, (Lines{"x"}));
  EXPECT_TRUE(handler->trans_pending);
  EXPECT_EQ(handler->mask(), 0);
  EXPECT_EQ(handler->buffer.offset, 0U);
  EXPECT_EQ(handler->unread(), "y\nz");

  send_and_pump("w\n");  // not read while paused
  EXPECT_EQ(handler->lines, (Lines{"x"}));
  EXPECT_EQ(handler->unread(), "y\nz");

  handler->trans_finished();  // y was waiting: handed on without further input
  EXPECT_EQ(handler->lines, (Lines{"x", "y"}));
  EXPECT_FALSE(handler->trans_pending);
  EXPECT_EQ(handler->mask(), POLLIN);
  EXPECT_EQ(handler->unread(), "z");

  pump();  // now the bytes sent during the pause are read
  EXPECT_EQ(handler->lines, (Lines{"x", "y", "zw"}));
  EXPECT_EQ(handler->unread(), "");
}

TEST_F(MessageLineHandlerTest, TransFinished_HandsOnWaitingLinesUntilOneStartsTransactionAgain) {
  make(64, 16);
  handler->starts = [](const std::string&) { return true; };
  send_and_pump("a\nb\nc\n");
  EXPECT_EQ(handler->lines, (Lines{"a"}));

  handler->trans_finished();
  EXPECT_EQ(handler->lines, (Lines{"a", "b"}));
  EXPECT_TRUE(handler->trans_pending);
  EXPECT_EQ(handler->mask(), 0);
  EXPECT_EQ(handler->unread(), "c\n");

  handler->trans_finished();
  EXPECT_EQ(handler->lines, (Lines{"a", "b", "c"}));
  EXPECT_TRUE(handler->trans_pending);
  EXPECT_EQ(handler->mask(), 0);

  handler->trans_finished();
  EXPECT_EQ(handler->lines, (Lines{"a", "b", "c"}));
  EXPECT_FALSE(handler->trans_pending);
  EXPECT_EQ(handler->mask(), POLLIN);
  EXPECT_EQ(handler->unread(), "");
}

TEST_F(MessageLineHandlerTest, TransFinished_DropsOverlongWaitingTailOnceReadingResumes) {
  // While paused, everything behind the line stays, whatever its length; once
  // the transaction is over the usual limit applies to the unfinished tail.
  make(64, 4);
  handler->starts = [](const std::string& s) { return s == "go"; };
  send_and_pump("go\nabcdefgh");
  EXPECT_EQ(handler->unread(), "abcdefgh");
  EXPECT_FALSE(handler->discarding);
  handler->trans_finished();
  EXPECT_TRUE(handler->discarding);
  EXPECT_EQ(handler->unread(), "");
  send_and_pump("ij\nok\n");
  EXPECT_EQ(handler->lines, (Lines{"go", "ok"}));
}

TEST_F(MessageLineHandlerTest, TransFinished_WithClosedDescriptor_OnlyClearsPending) {
  make(64, 16);
  handler->starts = [](const std::string& s) { return s == "x"; };
  send_and_pump("x\ny\n");
  ASSERT_TRUE(handler->trans_pending);
  loop.unregister_fd(handler);
  handler->close();
  handler->trans_finished();
  EXPECT_FALSE(handler->trans_pending);
  EXPECT_EQ(handler->lines, (Lines{"x"}));
  EXPECT_EQ(handler->unread(), "y\n");
}

TEST_F(MessageLineHandlerTest, ProcessLineThatClosesTheHandler_GetsNoFurtherLineOfThatRead) {
  // A "quit" request: the daemon unregisters and closes the connection from
  // inside process_line. The commands the client sent behind it in the same
  // read are not handed on to a closed connection.
  make(64, 16);
  handler->inside = [](LineRecorder* self) {
    if (self->lines.back() != "quit") return;
    self->multiplexer->unregister_fd(self);
    self->close();
  };
  send_and_pump("a\nquit\nrm -rf\nb\n");
  EXPECT_EQ(handler->lines, (Lines{"a", "quit"}));
  EXPECT_EQ(handler->unread(), "");
}

TEST_F(MessageLineHandlerTest, TransFinishedInsideProcessLine_EndsTransactionWithoutSecondPass) {
  // A transaction that is over before process_line returns: the daemon calls
  // trans_finished() from inside it. Whatever process_line then returns, the
  // lines are handed on once each, in order, and reading goes on.
  for (bool returned : {false, true}) {
    SCOPED_TRACE(returned ? "process_line returns true" : "process_line returns false");
    tarvex::test::SocketPair p;
    LineRecorder h(p.a, &loop, 64, 16);
    p.a = -1;
    ASSERT_EQ(loop.register_fd(&h, POLLIN), 0);
    h.starts = [returned](const std::string&) { return returned; };
    h.inside = [](LineRecorder* self) { self->trans_finished(); };
    ASSERT_EQ(::write(p.b, "a\nb\nc", 5), 5);
    pump();
    EXPECT_EQ(h.lines, (Lines{"a", "b"}));
    EXPECT_FALSE(h.trans_pending);
    EXPECT_EQ(h.mask(), POLLIN);
    EXPECT_EQ(h.unread(), "c");
  }
}

TEST_F(MessageLineHandlerTest, PeerClosing_EndsStreamThroughOnClosed) {
  make(64, 16);
  send_and_pump("last\n");
  tarvex::test::close_fd(pair.b);
  pump();
  EXPECT_EQ(handler->lines, (Lines{"last"}));
  EXPECT_EQ(handler->closed, 1);
  EXPECT_EQ(handler->fd, -1);
  EXPECT_EQ(handler->mask(), -1);
}

}  // namespace
