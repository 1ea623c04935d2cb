// SPDX-License-Identifier: Apache-2.0
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/output_queue.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "loop_guard.h"
#include "replaced_new.h"

// This program's allocations go through these, so that a test can make the
// library's allocations fail: while g_fail_from is set, every allocation of at
// least that many bytes fails (std::bad_alloc, or null from the nothrow forms,
// which the library takes its blocks from).
namespace {
std::atomic<size_t> g_fail_from{SIZE_MAX};

// Out of memory, from `from` bytes up, for the scope of one call.
struct OutOfMemory {
  explicit OutOfMemory(size_t from) { g_fail_from = from; }
  ~OutOfMemory() { g_fail_from = SIZE_MAX; }
  OutOfMemory(const OutOfMemory&) = delete;
  OutOfMemory& operator=(const OutOfMemory&) = delete;
};
}  // namespace

void* tarvex::test::allocate_block(size_t n, bool) {
  if (n >= g_fail_from.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}
void tarvex::test::release_block(void* p) {
  std::free(p);
}

namespace {

using tarvex::test::run_for;
using tarvex::test::run_until;

// A handler whose only job is its output; it records every hook.
class Writer : public FdHandler, public OutputQueue::Listener {
 public:
  Writer(int fd, Multiplexer* m, size_t high, size_t low)
      : FdHandler(fd, m), out(this, this, high, low) {}

  void process(int events) override {
    ++passes;
    out.process(events);
  }
  void on_high_water(OutputQueue& q) override { highs.push_back(q.queued()); }
  void on_low_water(OutputQueue& q) override { lows.push_back(q.queued()); }
  void on_output_closed(OutputQueue&, int err) override { ends.push_back(err); }

  int mask() {
    size_t i = multiplexer->find_handler(this);
    return i == multiplexer->entries.size() ? -1 : multiplexer->entries[i].events;
  }

  OutputQueue out;
  int passes = 0;
  std::vector<size_t> highs;
  std::vector<size_t> lows;
  std::vector<int> ends;
};

// The peer: reads at most `piece` bytes per readiness report into `got`.
class SlowReader : public FdHandler {
 public:
  SlowReader(int fd, Multiplexer* m, size_t piece) : FdHandler(fd, m), piece(piece) {}
  void process(int) override {
    char buf[4096];
    ssize_t n = ::read(fd, buf, piece < sizeof buf ? piece : sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) {
      eof = true;
      multiplexer->unregister_fd(this);
    }
  }
  size_t piece;
  std::string got;
  bool eof = false;
};

std::string pattern(size_t len, unsigned seed) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

// A block of queued bytes is at least this large; the queue's other
// allocations are smaller.
constexpr size_t kFailBlocks = 16 * 1024;

void shrink_buffers(int fd) {
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

class OutputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A SIGPIPE would end the test program.
    signal(SIGPIPE, SIG_DFL);
    shrink_buffers(pair.a);
    shrink_buffers(pair.b);
  }
  Writer* make(size_t high, size_t low) {
    writer = new Writer(pair.a, &loop, high, low);
    pair.a = -1;
    EXPECT_EQ(loop.register_fd(writer, 0), 0);
    return writer;
  }
  void TearDown() override {
    delete writer;
    delete reader;
  }

  tarvex::test::SocketPair pair;
  Multiplexer loop;
  Writer* writer = nullptr;
  SlowReader* reader = nullptr;
};

TEST_F(OutputQueueTest, PeerReadingInSmallPieces_GetsEveryByteInOrder) {
  Writer* w = make(0, 0);
  std::string sent;
  // Sends of many sizes, most of them while bytes already wait.
  for (size_t len : {1u, 3000u, 100000u, 7u, 250000u, 65536u, 1u, 500000u}) {
    std::string part = pattern(len, static_cast<unsigned>(sent.size()));
    ASSERT_TRUE(w->out.send(part.data(), part.size()));
    sent += part;
    // What the kernel did not take is queued, nothing more: the first send
    // went out directly.
    EXPECT_EQ(w->out.queued() + w->out.bytes_written(), sent.size());
  }
  EXPECT_GT(w->out.bytes_written(), 0u);
  EXPECT_EQ(w->mask(), POLLOUT);
  reader = new SlowReader(pair.b, &loop, 997);
  pair.b = -1;
  loop.register_fd(reader, POLLIN);
  ASSERT_TRUE(run_until(
      loop, [&] { return reader->got.size() >= sent.size(); }, 20000));
  EXPECT_TRUE(reader->got == sent) << "bytes differ or out of order";
  EXPECT_EQ(w->out.queued(), 0u);
  EXPECT_EQ(w->mask(), 0) << "POLLOUT must be withdrawn once empty";
  EXPECT_TRUE(w->ends.empty());
}

TEST_F(OutputQueueTest, OneBytePieces_StillEveryByte) {
  Writer* w = make(0, 0);
  std::string sent = pattern(20000, 3);
  ASSERT_TRUE(w->out.send(sent.data(), sent.size()));
  reader = new SlowReader(pair.b, &loop, 1);
  pair.b = -1;
  loop.register_fd(reader, POLLIN);
  ASSERT_TRUE(run_until(
      loop, [&] { return reader->got.size() >= sent.size(); }, 20000));
  EXPECT_TRUE(reader->got == sent);
}

TEST_F(OutputQueueTest, NullBytesWithALength_RefusedWithEinvalBothWhenEmptyAndWhenBytesWait) {
  Writer* w = make(0, 0);
  reader = new SlowReader(pair.b, &loop, 4096);
  pair.b = -1;
  loop.register_fd(reader, POLLIN);
  // Once with nothing queued (the bytes would go straight to the kernel),
  // once behind queued bytes (they would be copied).
  std::string sent;
  for (size_t waiting : {size_t{0}, size_t{300000}}) {
    std::string part = pattern(waiting, 1);
    if (waiting != 0) {
      ASSERT_TRUE(w->out.send(part.data(), part.size()));
    }
    sent += part;
    const size_t queued = w->out.queued();
    errno = 0;
    EXPECT_FALSE(w->out.send(nullptr, 100));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(w->out.send_external(nullptr, 100000, nullptr, nullptr));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(w->out.queued(), queued);
    EXPECT_TRUE(w->out.send(nullptr, 0)) << "an empty send is no error";
  }
  // The queue serves on as if the refused calls had not been made.
  ASSERT_TRUE(w->out.send("end", 3));
  sent += "end";
  ASSERT_TRUE(run_until(
      loop, [&] { return reader->got.size() >= sent.size(); }, 20000));
  EXPECT_TRUE(reader->got == sent);
  EXPECT_TRUE(w->ends.empty());
}

TEST_F(OutputQueueTest, SendExternal_NotCopied_ReleasedOnceWhenWrittenOrDropped) {
  Writer* w = make(0, 0);
  struct Piece {
    std::string bytes;
    int released = 0;
  };
  auto release = +[](void* p) { ++static_cast<Piece*>(p)->released; };
  Piece small{"tiny", 0}, big{pattern(400000, 6), 0}, after{pattern(70000, 8), 0};
  // Taken by the kernel at once: released inside the call.
  ASSERT_TRUE(w->out.send_external(small.bytes.data(), small.bytes.size(), release, &small));
  EXPECT_EQ(small.released, 1);
  ASSERT_TRUE(w->out.send_external(big.bytes.data(), big.bytes.size(), release, &big));
  std::string copied = pattern(5000, 7);
  ASSERT_TRUE(w->out.send(copied.data(), copied.size()));
  ASSERT_TRUE(w->out.send_external(after.bytes.data(), after.bytes.size(), release, &after));
  EXPECT_EQ(big.released, 0);
  // The queue reads the caller's bytes when it writes them, not before.
  std::string want = small.bytes + big.bytes + copied + after.bytes;
  reader = new SlowReader(pair.b, &loop, 4000);
  pair.b = -1;
  loop.register_fd(reader, POLLIN);
  ASSERT_TRUE(run_until(loop, [&] { return reader->got.size() >= want.size(); }));
  EXPECT_TRUE(reader->got == want);
  EXPECT_EQ(big.released, 1);
  EXPECT_EQ(after.released, 1);
  EXPECT_EQ(small.released, 1);

  // Dropped with the queue: released by the destructor.
  Piece left{pattern(400000, 9), 0};
  ASSERT_TRUE(w->out.send_external(left.bytes.data(), left.bytes.size(), release, &left));
  delete w;
  writer = nullptr;
  EXPECT_EQ(left.released, 1);
}

TEST_F(OutputQueueTest, Marks_HighReportedOnceWhenReached_LowOnceWhenDrained) {
  Writer* w = make(32 * 1024, 8 * 1024);
  std::string chunk = pattern(4096, 1);
  size_t sent = 0;
  while (w->highs.empty() && sent < 10 * 1024 * 1024) {
    ASSERT_TRUE(w->out.send(chunk.data(), chunk.size()));
    sent += chunk.size();
  }
  ASSERT_EQ(w->highs.size(), 1u);
  EXPECT_GE(w->highs[0], 32u * 1024);
  EXPECT_LT(w->highs[0], 32u * 1024 + chunk.size());
  EXPECT_TRUE(w->out.above_high_water());
  // More output above the mark is still taken, and reported no second time.
  ASSERT_TRUE(w->out.send(chunk.data(), chunk.size()));
  sent += chunk.size();
  EXPECT_EQ(w->highs.size(), 1u);
  EXPECT_TRUE(w->lows.empty());

  reader = new SlowReader(pair.b, &loop, 512);
  pair.b = -1;
  loop.register_fd(reader, POLLIN);
  ASSERT_TRUE(run_until(loop, [&] { return reader->got.size() >= sent; }));
  ASSERT_EQ(w->lows.size(), 1u);
  EXPECT_LE(w->lows[0], 8u * 1024);
  EXPECT_FALSE(w->out.above_high_water());
}

TEST_F(OutputQueueTest, CloseWhenFlushed_ReportsZeroOnceAfterTheLastByte) {
  Writer* w = make(0, 0);
  std::string sent = pattern(300000, 5);
  ASSERT_TRUE(w->out.send(sent.data(), sent.size()));
  w->out.close_when_flushed();
  EXPECT_FALSE(w->out.send("x", 1)) << "nothing is taken once closing";
  run_for(loop, 20);
  EXPECT_TRUE(w->ends.empty()) << "reported before the bytes were written";
  reader = new SlowReader(pair.b, &loop, 4000);
  pair.b = -1;
  loop.register_fd(reader, POLLIN);
  ASSERT_TRUE(run_until(loop, [&] { return !w->ends.empty(); }));
  EXPECT_EQ(w->ends, std::vector<int>{0});
  run_until(loop, [&] { return reader->got.size() >= sent.size(); });
  EXPECT_TRUE(reader->got == sent);
  EXPECT_EQ(w->ends.size(), 1u);
}

TEST_F(OutputQueueTest, CloseWhenFlushed_WhenEmpty_ReportsFromTheLoopNotTheCall) {
  Writer* w = make(0, 0);
  w->out.close_when_flushed();
  EXPECT_TRUE(w->ends.empty());
  EXPECT_TRUE(w->out.closed());
  ASSERT_TRUE(run_until(loop, [&] { return !w->ends.empty(); }));
  EXPECT_EQ(w->ends, std::vector<int>{0});
}

TEST_F(OutputQueueTest, PeerHangsUpWhileBytesQueued_ReportedOnceWithoutSignal) {
  Writer* w = make(0, 0);
  std::string sent = pattern(200000, 9);
  ASSERT_TRUE(w->out.send(sent.data(), sent.size()));
  ASSERT_GT(w->out.queued(), 0u);
  tarvex::test::close_fd(pair.b);
  ASSERT_TRUE(run_until(loop, [&] { return !w->ends.empty(); }));
  ASSERT_EQ(w->ends.size(), 1u);
  EXPECT_TRUE(w->ends[0] == EPIPE || w->ends[0] == ECONNRESET) << w->ends[0];
  EXPECT_EQ(w->out.queued(), 0u);
  EXPECT_EQ(w->mask(), 0) << "an ended queue asks for nothing";
  EXPECT_FALSE(w->out.send("late", 4));
  run_for(loop, 20);
  EXPECT_EQ(w->ends.size(), 1u);
}

TEST_F(OutputQueueTest, SendToAGonePeer_FailsAndReportsFromTheLoop) {
  Writer* w = make(0, 0);
  tarvex::test::close_fd(pair.b);
  EXPECT_FALSE(w->out.send("hello", 5));
  EXPECT_TRUE(w->ends.empty()) << "the hook may destroy the caller of send()";
  ASSERT_TRUE(run_until(loop, [&] { return !w->ends.empty(); }));
  EXPECT_EQ(w->ends, std::vector<int>{EPIPE});
}

TEST_F(OutputQueueTest, Abort_DropsTheQueueAndReportsConnAborted) {
  Writer* w = make(0, 0);
  std::string sent = pattern(200000, 2);
  ASSERT_TRUE(w->out.send(sent.data(), sent.size()));
  w->out.abort();
  EXPECT_EQ(w->out.queued(), 0u);
  ASSERT_TRUE(run_until(loop, [&] { return !w->ends.empty(); }));
  EXPECT_EQ(w->ends, std::vector<int>{ECONNABORTED});
}

TEST_F(OutputQueueTest, HookDestroysTheOwner_LoopGoesOn) {
  struct SelfDeleting : Writer {
    using Writer::Writer;
    void on_output_closed(OutputQueue&, int) override {
      *gone = true;
      delete this;
    }
    bool* gone = nullptr;
  };
  bool gone = false;
  auto* w = new SelfDeleting(pair.a, &loop, 0, 0);
  pair.a = -1;
  w->gone = &gone;
  loop.register_fd(w, 0);
  std::string sent = pattern(200000, 4);
  ASSERT_TRUE(w->out.send(sent.data(), sent.size()));
  tarvex::test::close_fd(pair.b);
  ASSERT_TRUE(run_until(loop, [&] { return gone; }));
  EXPECT_TRUE(loop.entries.empty());
}

// Fills the socket's buffer, so that the next send finds no room at all.
void fill(int fd) {
  char chunk[4096] = {};
  while (::send(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
  while (::send(fd, chunk, 1, MSG_DONTWAIT) > 0) {
  }
}

TEST_F(OutputQueueTest, SendOutOfMemory_FailsWithTheQueueUnchanged_ThenServesOn) {
  // valgrind puts its own operator new in place of this program's.
  if (tarvex::test::under_valgrind())
    GTEST_SKIP() << "allocation failure cannot be injected under valgrind";
  fill(pair.a);
  Writer* w = make(0, 0);
  const std::string big = pattern(100000, 1);
  // Nothing queued: the kernel takes nothing, the block for the rest fails.
  {
    OutOfMemory oom(kFailBlocks);
    errno = 0;
    EXPECT_FALSE(w->out.send(big.data(), big.size()));
    EXPECT_EQ(errno, ENOMEM);
  }
  EXPECT_EQ(w->out.queued(), 0u) << "bytes never stored are counted";
  EXPECT_EQ(w->mask(), 0) << "POLLOUT asked for an empty queue: a busy loop";
  EXPECT_FALSE(w->out.closed());

  // Bytes queued, the last block with room left: it must not be filled with
  // a part of a send that then fails.
  const std::string first = pattern(5000, 2);
  ASSERT_TRUE(w->out.send(first.data(), first.size()));
  ASSERT_EQ(w->out.queued(), first.size());
  {
    OutOfMemory oom(kFailBlocks);
    errno = 0;
    EXPECT_FALSE(w->out.send(big.data(), big.size()));
    EXPECT_EQ(errno, ENOMEM);
  }
  EXPECT_EQ(w->out.queued(), first.size());
  EXPECT_FALSE(w->out.closed());

  // The queue serves on: exactly the bytes it took arrive, then the end.
  std::string want = first;
  const std::string last = pattern(3000, 3);
  ASSERT_TRUE(w->out.send(last.data(), last.size()));
  want += last;
  w->out.close_when_flushed();
  std::string got;
  ASSERT_TRUE(run_until(loop, [&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(pair.b, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    return !w->ends.empty();
  }));
  EXPECT_EQ(w->ends, std::vector<int>{0});
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(pair.b, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
  ASSERT_GE(got.size(), want.size());
  // What fill() put in the socket before the queue's bytes.
  EXPECT_TRUE(got.compare(got.size() - want.size(), want.size(), want) == 0);
  EXPECT_EQ(w->out.bytes_written(), want.size());
}

TEST_F(OutputQueueTest, SendOutOfMemoryAfterAPartialWrite_EndsWithENOMEM) {
  // valgrind puts its own operator new in place of this program's.
  if (tarvex::test::under_valgrind())
    GTEST_SKIP() << "allocation failure cannot be injected under valgrind";
  Writer* w = make(0, 0);
  const std::string big = pattern(100000, 4);
  bool ok = true;
  {
    OutOfMemory oom(kFailBlocks);
    EXPECT_NO_THROW(ok = w->out.send(big.data(), big.size()));
  }
  EXPECT_FALSE(ok) << "the rest of a send the kernel took a part of was lost";
  ASSERT_GT(w->out.bytes_written(), 0u);
  EXPECT_LT(w->out.bytes_written(), big.size());
  EXPECT_EQ(w->out.queued(), 0u);
  EXPECT_TRUE(w->out.closed());
  EXPECT_FALSE(w->out.send("x", 1));
  EXPECT_TRUE(w->ends.empty());
  ASSERT_TRUE(run_until(loop, [&] { return !w->ends.empty(); }));
  EXPECT_EQ(w->ends, std::vector<int>{ENOMEM});
  EXPECT_EQ(w->mask(), 0);
}

TEST(OutputQueuePipeTest, WriteToPipeWithoutReader_NoSignalAndDispositionKept) {
  signal(SIGPIPE, SIG_DFL);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  tarvex::test::Pipe p;
  Multiplexer loop;
  Writer w(p.w, &loop, 0, 0);
  p.w = -1;
  loop.register_fd(&w, 0);
  tarvex::test::close_fd(p.r);
  EXPECT_FALSE(w.out.send("x", 1));
  ASSERT_TRUE(run_until(loop, [&] { return !w.ends.empty(); }));
  EXPECT_EQ(w.ends, std::vector<int>{EPIPE});
  struct sigaction now = {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
