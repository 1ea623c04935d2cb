// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_process_handler.h>
#include <tarvex/multiplexer.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "loop_guard.h"
#include "sys_fault.h"

namespace {

using tarvex::test::open_fd_count;
using tarvex::test::ScopedCall;
using tarvex::test::SocketPair;

// Records every hook call. process_data notes the unread bytes it is given
// and then consumes `consume` bytes from the front (0 keeps everything).
class RecordingHandler : public DataProcessHandler {
 public:
  RecordingHandler(int fd, Multiplexer* m, unsigned long size) : DataProcessHandler(fd, m, size) {}

  int process_data(DataBuffer& buf) override {
    EXPECT_EQ(&buf, &buffer);
    seen.emplace_back(reinterpret_cast<const char*>(buf.data + buf.offset), buf.length);
    const size_t n = consume < buf.length ? consume : buf.length;
    buf.offset += n;
    buf.length -= n;
    if (buf.length == 0 && rewind_when_empty) buf.offset = 0;
    return 0;
  }
  void on_closed() override {
    ++closed;
    fd_at_close = fd;
    registered_at_close = multiplexer->find_handler(this) != multiplexer->entries.size();
  }
  void on_error(int err) override { errors.push_back(err); }

  bool registered() { return multiplexer->find_handler(this) != multiplexer->entries.size(); }

  size_t consume = 0;
  bool rewind_when_empty = true;  // offset back to 0 once everything is consumed
  std::vector<std::string> seen;
  int closed = 0;
  int fd_at_close = 0;
  bool registered_at_close = true;
  std::vector<int> errors;
};

void send_all(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

class DataProcessHandlerTest : public ::testing::Test {
 protected:
  // The handler owns pair.a once constructed; the pair must not close it too.
  void SetUp() override {
    handler = new RecordingHandler(pair.a, &loop, 8);
    pair.a = -1;
    ASSERT_EQ(loop.register_fd(handler, POLLIN), 0);
  }
  void TearDown() override { delete handler; }

  SocketPair pair;
  Multiplexer loop;
  RecordingHandler* handler = nullptr;
};

TEST_F(DataProcessHandlerTest, Constructor_SetsUpEmptyBufferWithoutRegistering) {
  Multiplexer other;
  RecordingHandler h(-1, &other, 16);
  EXPECT_EQ(h.buffer.capacity, 16U);
  EXPECT_NE(h.buffer.data, nullptr);
  EXPECT_EQ(h.buffer.offset, 0U);
  EXPECT_EQ(h.buffer.length, 0U);
  EXPECT_EQ(h.buffer.tag, -1);
  EXPECT_EQ(other.find_handler(&h), other.entries.size());
}

TEST_F(DataProcessHandlerTest, Process_AppendsBehindUnreadBytesAtEveryOffset) {
  // First read "abc" and keep it; second read lands behind it. Then the
  // subclass consumes two bytes per call, leaving offset > 0, and the third
  // read still lands right behind the unread rest.
  send_all(pair.b, "abc");
  handler->process(POLLIN);
  send_all(pair.b, "de");
  handler->consume = 2;
  handler->process(POLLIN);
  EXPECT_EQ(handler->buffer.offset, 2U);
  EXPECT_EQ(handler->buffer.length, 3U);
  send_all(pair.b, "f");
  handler->process(POLLIN);
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"abc", "abcde", "cdef"}));
  EXPECT_EQ(handler->buffer.offset, 4U);
  EXPECT_EQ(handler->buffer.length, 2U);
  EXPECT_TRUE(handler->errors.empty());
  EXPECT_EQ(handler->closed, 0);
}

TEST_F(DataProcessHandlerTest, Process_ReadsOncePerCallEvenWhenMoreIsWaiting) {
  handler->consume = 8;
  send_all(pair.b, "0123456789");
  handler->process(POLLIN);
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"01234567"}));
  handler->process(POLLIN);
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"01234567", "89"}));
}

TEST_F(DataProcessHandlerTest, Process_WithOnlyPollhup_StillReadsThenEndsStream) {
  send_all(pair.b, "x");
  tarvex::test::close_fd(pair.b);
  const int fds_before = open_fd_count();
  handler->process(POLLHUP);
  EXPECT_EQ(handler->seen, (std::vector<std::string>{"x"}));
  EXPECT_EQ(handler->closed, 0);
  handler->process(POLLHUP);
  EXPECT_EQ(handler->closed, 1);
  EXPECT_EQ(handler->fd_at_close, -1);
  EXPECT_FALSE(handler->registered_at_close);
  EXPECT_EQ(handler->fd, -1);
  EXPECT_EQ(open_fd_count(), fds_before - 1);
  EXPECT_TRUE(handler->errors.empty());
}

TEST_F(DataProcessHandlerTest, Process_WhenReadWouldBlockOrIsInterrupted_CallsNothing) {
  send_all(pair.b, "ab");
  handler->process(POLLIN);  // two unread bytes stay
  ASSERT_EQ(fcntl(handler->fd, F_SETFL, O_NONBLOCK), 0);

  handler->process(POLLIN);  // a real EAGAIN: nothing is waiting
  {
    ScopedCall eintr(
        &tarvex::sys::Calls::read, +[](int, void*, size_t) -> ssize_t {
          errno = EINTR;
          return -1;
        });
    handler->process(POLLIN);
  }
  {
    ScopedCall eagain(
        &tarvex::sys::Calls::read, +[](int, void*, size_t) -> ssize_t {
          errno = EAGAIN;
          return -1;
        });
    handler->process(POLLIN);
  }
  EXPECT_EQ(handler->seen.size(), 1U);
  EXPECT_EQ(handler->buffer.length, 2U);
  EXPECT_TRUE(handler->errors.empty());
  EXPECT_EQ(handler->closed, 0);
  EXPECT_TRUE(handler->registered());
}

TEST_F(DataProcessHandlerTest, Process_WhenReadFails_PassesItsErrnoAndKeepsStreamOpen) {
  // A directory gives a real EISDIR from read(2).
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  RecordingHandler on_dir(dir, &loop, 8);
  ASSERT_EQ(loop.register_fd(&on_dir, POLLIN), 0);
  on_dir.process(POLLIN);
  EXPECT_EQ(on_dir.errors, (std::vector<int>{EISDIR}));
  EXPECT_EQ(on_dir.fd, dir);
  EXPECT_TRUE(on_dir.registered());
  EXPECT_EQ(fcntl(dir, F_GETFD), 0);  // still open

  ScopedCall eio(
      &tarvex::sys::Calls::read, +[](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
      });
  handler->process(POLLIN);
  EXPECT_EQ(handler->errors, (std::vector<int>{EIO}));
  EXPECT_TRUE(handler->registered());
  EXPECT_GE(handler->fd, 0);
  EXPECT_EQ(handler->closed, 0);
}

TEST_F(DataProcessHandlerTest, Process_WithFullBuffer_ReportsEnobufsWithoutReadingOrClosing) {
  handler->consume = 0;
  send_all(pair.b, "0123456789");
  handler->process(POLLIN);  // takes 8 bytes and keeps them
  ASSERT_EQ(handler->buffer.length, 8U);
  handler->process(POLLIN);
  handler->process(POLLIN);
  EXPECT_EQ(handler->errors, (std::vector<int>{ENOBUFS, ENOBUFS}));
  EXPECT_EQ(handler->seen.size(), 1U);
  EXPECT_EQ(handler->closed, 0);
  EXPECT_GE(handler->fd, 0);
  EXPECT_TRUE(handler->registered());
  // The two bytes that did not fit are still in the socket: no read was made.
  char rest[4];
  EXPECT_EQ(::recv(handler->fd, rest, sizeof rest, MSG_DONTWAIT), 2);
}

TEST_F(DataProcessHandlerTest, Process_WhenUnreadBytesReachTheEndBehindAnOffset_ReclaimsTheFront) {
  // The subclass consumes by advancing offset, as the buffer allows, until the
  // unread bytes (none at all in the second case) end at the end of the
  // storage. The consumed front is room again: the next read lands right
  // behind the unread bytes, moved to the start.
  struct Case {
    const char* name;
    size_t consume;  // bytes consumed by the first process_data
    std::string second;
  };
  for (const Case& c : {Case{"five unread bytes at offset 3", 3, "3456789"},
                        Case{"nothing unread at offset 8", 8, "89"}}) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    RecordingHandler h(p.a, &loop, 8);
    p.a = -1;
    ASSERT_EQ(loop.register_fd(&h, POLLIN), 0);
    h.consume = c.consume;
    h.rewind_when_empty = false;
    send_all(p.b, "0123456789");
    h.process(POLLIN);  // takes 8 bytes
    ASSERT_EQ(h.buffer.offset, c.consume);
    ASSERT_EQ(h.buffer.offset + h.buffer.length, 8U);
    h.consume = 0;
    h.process(POLLIN);
    EXPECT_TRUE(h.errors.empty());
    EXPECT_EQ(h.seen, (std::vector<std::string>{"01234567", c.second}));
    EXPECT_EQ(h.buffer.offset, 0U);
    EXPECT_EQ(h.closed, 0);
  }
}

// In a running loop: data, then the peer's close, which unregisters and closes
// before on_closed; on_closed may delete the handler.
class SelfDeletingHandler : public RecordingHandler {
 public:
  using RecordingHandler::RecordingHandler;
  void on_closed() override {
    RecordingHandler::on_closed();
    *report = *this;  // copy what was seen before going away
    multiplexer->running = false;
    delete this;
  }
  struct Report {
    std::vector<std::string> seen;
    int fd_at_close = 0;
    bool registered_at_close = true;
    Report& operator=(const RecordingHandler& h) {
      seen = h.seen;
      fd_at_close = h.fd_at_close;
      registered_at_close = h.registered_at_close;
      return *this;
    }
  };
  Report* report = nullptr;
};

TEST(DataProcessHandlerLoopTest, Run_EndOfStream_UnregistersClosesThenOnClosedMayDeleteHandler) {
  SocketPair pair;
  Multiplexer loop;
  SelfDeletingHandler::Report report;
  auto* h = new SelfDeletingHandler(pair.a, &loop, 16);
  pair.a = -1;
  h->consume = 16;
  h->report = &report;
  ASSERT_EQ(loop.register_fd(h, POLLIN), 0);
  const int fds_before = open_fd_count();
  send_all(pair.b, "hello");
  tarvex::test::close_fd(pair.b);
  // Guard against a loop that never ends the stream.
  tarvex::test::LoopGuard guard(loop);
  EXPECT_EQ(loop.run(), 0);
  ASSERT_FALSE(guard.fired());
  EXPECT_EQ(report.seen, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(report.fd_at_close, -1);
  EXPECT_FALSE(report.registered_at_close);
  EXPECT_TRUE(loop.entries.empty());
  EXPECT_EQ(open_fd_count(), fds_before - 2);
}

}  // namespace
