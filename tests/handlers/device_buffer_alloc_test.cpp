// SPDX-License-Identifier: Apache-2.0
// A buffer size that cannot be allocated: the handlers are built without
// exceptions, so the size must give a handler that fails clearly, never a
// process ended by an uncaught bad_alloc.
#include <tarvex/data_buffer.h>
#include <tarvex/data_process_handler.h>
#include <tarvex/device_line_handler.h>
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"
#include "replaced_new.h"
#include "tests/support/loop_guard.h"

// This program's allocations go through these: every allocation of
// kFailFrom bytes or more fails, as on a device without that much memory (and
// the same under a sanitizer, whose allocator would end the process instead).
namespace {
constexpr size_t kFailFrom = size_t{1} << 40;
}  // namespace

void* tarvex::test::allocate_block(size_t n, bool) {
  return n >= kFailFrom ? nullptr : std::malloc(n == 0 ? 1 : n);
}
void tarvex::test::release_block(void* p) {
  std::free(p);
}

namespace {

class Lines : public DeviceLineHandler {
 public:
  Lines(const std::string& path, Multiplexer* loop, unsigned long size)
      : DeviceLineHandler(path, loop, true, size, 64) {}
  bool process_line(const uint8_t*, size_t) override { return false; }
  void on_opened() override { ++opened; }
  int opened = 0;
};

const size_t kSizes[] = {SIZE_MAX, SIZE_MAX / 2 + 1, SIZE_MAX / 2, kFailFrom};

// Valgrind takes over the allocator and reports a size with the top bit set
// as an error of the program ("fishy" size): such sizes are left out there.
bool left_out(size_t size) {
  return size > SIZE_MAX / 2 && tarvex::test::under_valgrind();
}

TEST(DeviceBufferAllocTest, UnallocatableSize_GivesABufferWithoutStorage) {
  for (size_t size : kSizes) {
    if (left_out(size)) continue;
    SCOPED_TRACE(size);
    std::unique_ptr<DataBuffer> b(alloc_data_buf(size));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->capacity, 0u);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->tag, -1);
  }
  std::unique_ptr<DataBuffer> fine(alloc_data_buf(0));
  EXPECT_NE(fine->data, nullptr) << "a buffer of 0 bytes still has its (empty) storage";
}

TEST(DeviceBufferAllocTest, UnallocatableSize_LineHandlerNeverOpensAndArmsNoRetry) {
  tarvex::test::Pty pty;
  for (size_t size : kSizes) {
    if (left_out(size)) continue;
    SCOPED_TRACE(size);
    tarvex::test::LogCapture log;
    Multiplexer loop;
    const int fds = tarvex::test::open_fd_count();
    Lines h(pty.slave_path, &loop, static_cast<unsigned long>(size));
    EXPECT_EQ(h.buffer.data, nullptr);
    EXPECT_EQ(h.buffer.capacity, 0u);

    EXPECT_EQ(h.start_open(false, true), 0);
    EXPECT_EQ(h.fd, -1);
    EXPECT_EQ(h.opened, 0);
    EXPECT_EQ(h.reopen_timer, nullptr) << "no try could ever succeed";
    errno = 0;
    EXPECT_LT(h.open(false), 0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_FALSE(h.send_line("X"));
    EXPECT_EQ(tarvex::test::open_fd_count(), fds);
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(std::strerror(ENOMEM)), std::string::npos) << texts[0];
  }
}

// Stream readers whose buffer has no storage, fed input: no read can ever be
// made, so each says so once instead of being called at every readiness
// report for as long as the peer's bytes wait.
template <typename Base>
class NoRoom : public Base {
 public:
  NoRoom(int fd, Multiplexer* loop);
  void on_closed() override { ++closed; }
  void on_error(int err) override { errors.push_back(err); }
  int closed = 0;
  std::vector<int> errors;
};

class StreamNoRoom : public NoRoom<DataProcessHandler> {
 public:
  using NoRoom::NoRoom;
  int process_data(DataBuffer&) override { return ++data; }
  int data = 0;
};

class LinesNoRoom : public NoRoom<MessageLineHandler> {
 public:
  using NoRoom::NoRoom;
  bool process_line(const uint8_t*, size_t) override { return ++data, false; }
  int data = 0;
};

template <>
NoRoom<DataProcessHandler>::NoRoom(int fd, Multiplexer* loop)
    : DataProcessHandler(fd, loop, kFailFrom) {}
template <>
NoRoom<MessageLineHandler>::NoRoom(int fd, Multiplexer* loop)
    : MessageLineHandler(fd, loop, kFailFrom, 64) {}

template <typename Handler>
void feed_without_room() {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  Multiplexer loop;
  Handler h(sv[0], &loop);
  ASSERT_EQ(h.buffer.data, nullptr);
  ASSERT_EQ(loop.register_fd(&h, POLLIN), 0);
  ASSERT_EQ(write(sv[1], "line\n", 5), 5);
  tarvex::test::run_for(loop, 100);
  EXPECT_EQ(h.errors, std::vector<int>{ENOMEM});
  EXPECT_EQ(h.data, 0);
  EXPECT_EQ(h.closed, 0);
  EXPECT_EQ(h.fd, sv[0]) << "the descriptor stays the owner's to close";
  loop.unregister_fd(&h);
  close(sv[1]);
}

TEST(DeviceBufferAllocTest, StreamReadersWithoutStorage_ReportEnomemOnceAndStopAskingForInput) {
  if (tarvex::test::under_valgrind()) GTEST_SKIP() << "valgrind replaces operator new";
  {
    SCOPED_TRACE("DataProcessHandler");
    feed_without_room<StreamNoRoom>();
  }
  {
    SCOPED_TRACE("MessageLineHandler");
    feed_without_room<LinesNoRoom>();
  }
}

}  // namespace
