// SPDX-License-Identifier: Apache-2.0
#include <tarvex/line_connection.h>
#include <tarvex/multiplexer.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "loop_guard.h"

namespace {

using tarvex::test::now_ms;
using tarvex::test::run_for;
using tarvex::test::run_until;

// How long a reply to a small request may take on a loaded test machine while
// another client is stalled; unloaded it takes well under a millisecond.
constexpr long long kLatencyToleranceMs = 250;

// The service under test:
//   "big N C" replies N bytes of the character C and a newline;
//   "wait"    starts a transaction that the test ends with finish();
//   "bye"     replies "bye" and closes once flushed;
//   "bye N"   replies N bytes of 'z' and a newline and closes once flushed;
//   anything else is echoed with its newline.
class Service : public LineConnection {
 public:
  Service(int fd, Multiplexer* m, size_t high, size_t low)
      : LineConnection(fd, m, 64, 60, high, low) {}

  // line comes without its newline and with a length, hence the copy by len. Returning true leaves
  // the transaction open, and later lines wait until finish() ends it; false means the request is
  // done.
  bool on_request(const uint8_t* line, size_t len) override {
    std::string s(reinterpret_cast<const char*>(line), len);
    ++served;
    if (s.rfind("big ", 0) == 0) {
      char* end = nullptr;
      // In "big 5 q" strtoul stops at the blank after 5 and end[1] is 'q'; in "big 5" it stops at
      // the terminator and 'x' is used.
      size_t n = std::strtoul(s.c_str() + 4, &end, 10);
      std::string r(n, end != nullptr && *end == ' ' ? end[1] : 'x');
      r += '\n';
      reply(r.data(), r.size());
    } else if (s == "wait") {
      return true;
    } else if (s == "bye") {
      reply("bye\n", 4);
      close_when_flushed();
    } else if (s.rfind("bye ", 0) == 0) {
      std::string r(std::strtoul(s.c_str() + 4, nullptr, 10), 'z');
      r += '\n';
      reply(r.data(), r.size());
      close_when_flushed();
    } else {
      s += '\n';
      reply(s.data(), s.size());
    }
    // Taken after the reply was queued, so the peak includes it. Atomic, like served, because a
    // test reads it while the loop runs on another thread.
    max_queued = std::max(max_queued.load(), output().queued());
    return false;
  }
  // The report is recorded before the deletion, and gone is set while the object still exists.
  // After delete this no member may be touched, so nothing follows it.
  void on_disconnect(int err) override {
    errs.push_back(err);
    ended = true;
    if (gone != nullptr) {
      *gone = true;
      delete this;
    }
  }
  void process(int events) override {
    ++passes;
    LineConnection::process(events);
  }
  // The reply goes first: trans_finished() lets waiting lines be served, and their replies must
  // come after this one.
  void finish(const std::string& r) {
    reply(r.data(), r.size());
    trans_finished();
  }
  void on_output_high_water() override { ++highs; }
  void on_output_low_water() override { ++lows; }
  int highs = 0;
  int lows = 0;

  std::atomic<int> served{0};
  std::atomic<size_t> max_queued{0};
  int passes = 0;
  std::vector<int> errs;
  std::atomic<bool> ended{false};
  bool* gone = nullptr;  // when set, on_disconnect deletes the connection
};

// Expects one write to take everything; a short write fails the test instead of being continued.
// The ASSERT returns from this helper only, so the calling test goes on.
void write_all(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Reads until `want` bytes arrived or the peer ended; 5 s at most.
std::string read_n(int fd, size_t want) {
  std::string got;
  char buf[65536];
  while (got.size() < want) {
    // The limit starts afresh with each wait, so data that trickles in can make the whole take
    // longer.
    if ((tarvex::test::wait_for(fd, POLLIN, 5000) & (POLLIN | POLLHUP)) == 0) break;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class LineConnectionTest : public ::testing::Test {
 protected:
  // With the default action a SIGPIPE from a write to a closed peer would end the program, so the
  // hang-up tests would notice it.
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }
  // Hands p.a to the connection, and sets it to -1 so that the pair no longer refers to it. The
  // connection is deleted in TearDown, so a test must not delete it.
  Service* make(tarvex::test::SocketPair& p, size_t high = 64 * 1024, size_t low = 16 * 1024) {
    auto* s = new Service(p.a, &loop, high, low);
    p.a = -1;
    EXPECT_EQ(s->start(), 0);
    owned.push_back(s);
    return s;
  }
  // A connection that deletes itself when it ends.
  Service* make_self_deleting(tarvex::test::SocketPair& p, bool* gone) {
    // Not added to owned: TearDown would delete it a second time.
    auto* s = new Service(p.a, &loop, 64 * 1024, 16 * 1024);
    p.a = -1;
    s->gone = gone;
    EXPECT_EQ(s->start(), 0);
    return s;
  }
  // Runs before loop is destroyed, so the connections go while their multiplexer still exists.
  void TearDown() override {
    for (Service* s : owned) delete s;
  }

  Multiplexer loop;
  std::vector<Service*> owned;
};

TEST_F(LineConnectionTest, StalledClient_BoundHolds_OthersKeepLatency_ThenGetsEverything) {
  tarvex::test::SocketPair stalled_pair, quick_pair, stop_pair;
  Service* stalled = make(stalled_pair);
  Service* quick = make(quick_pair);
  // The loop runs on its own thread until the stop socket becomes readable.
  struct Stop : FdHandler {
    using FdHandler::FdHandler;
    // Clears running from inside the loop's own thread, so run() ends without the test thread
    // touching the multiplexer.
    void process(int) override { multiplexer->running = false; }
  } stop(stop_pair.a, &loop);
  stop_pair.a = -1;
  loop.register_fd(&stop, POLLIN);
  std::thread server([&] { loop.run(); });

  // 40 requests of 64 KiB replies each, and the client never reads.
  constexpr int kRequests = 40;
  // 40 such replies are 2.5 MiB, far beyond the 64 KiB mark, so serving has to stop part of the
  // way.
  constexpr size_t kReply = 64 * 1024;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "big " + std::to_string(kReply) + " " + static_cast<char>('a' + i % 26) + "\n";
  }
  write_all(stalled_pair.b, requests);

  long long worst = 0;
  for (int i = 0; i < 200; ++i) {
    std::string ping = "ping " + std::to_string(i) + "\n";
    long long t0 = now_ms();
    write_all(quick_pair.b, ping);
    ASSERT_EQ(read_n(quick_pair.b, ping.size()), ping);
    worst = std::max(worst, now_ms() - t0);
  }
  EXPECT_LE(worst, kLatencyToleranceMs) << "a stalled client held up another";
  // The stalled client's requests stop being served while its replies wait:
  // the queue holds at most the high-water mark plus one reply.
  EXPECT_LT(stalled->served.load(), kRequests);
  // A request may be served while the queue is below 65536 bytes, and its reply adds 65537 with
  // the newline, so 131073 is the upper bound.
  EXPECT_LE(stalled->max_queued.load(), 64 * 1024 + kReply + 1);

  // Once it reads, it gets every reply, whole and in order.
  std::string got = read_n(stalled_pair.b, kRequests * (kReply + 1));
  ASSERT_EQ(got.size(), kRequests * (kReply + 1));
  for (int i = 0; i < kRequests; ++i) {
    std::string want(kReply, static_cast<char>('a' + i % 26));
    want += '\n';
    ASSERT_EQ(got.compare(i * (kReply + 1), kReply + 1, want), 0) << "reply " << i;
  }
  EXPECT_EQ(stalled->served.load(), kRequests);
  EXPECT_EQ(quick->served.load(), 200);

  write_all(stop_pair.b, "x");
  server.join();
  // errs is a plain vector written by the loop thread, so it is read only after the join.
  EXPECT_TRUE(stalled->errs.empty());
}

TEST_F(LineConnectionTest, HangUp_WhilePausedOrQueued_ReportedOnceAtOnce) {
  struct Case {
    const char* name;
    std::string request;
  };
  // Two ways to be paused: an open transaction, and a reply of 1000001 bytes against a mark of
  // 65536.
  for (const Case& c : {Case{"transaction pending", "wait\n"},
                        Case{"replies queued above high water", "big 1000000\n"}}) {
    SCOPED_TRACE(c.name);
    tarvex::test::SocketPair p;
    Service* s = make(p);
    write_all(p.b, c.request);
    ASSERT_TRUE(run_until(loop, [&] { return s->served == 1; }));
    run_for(loop, 10);
    ASSERT_TRUE(s->reading_paused());
    tarvex::test::close_fd(p.b);
    ASSERT_TRUE(run_until(
        loop, [&] { return !s->errs.empty(); }, 1000))
        << "hang-up unnoticed while paused";
    EXPECT_TRUE(s->errs[0] == EPIPE || s->errs[0] == ECONNRESET) << s->errs[0];
    EXPECT_EQ(s->fd, -1);
    EXPECT_FALSE(s->reply("late\n", 5));
    s->trans_finished();  // the daemon's late end of the transaction is harmless
    run_for(loop, 10);
    EXPECT_EQ(s->errs.size(), 1u);
  }
  EXPECT_TRUE(loop.entries.empty());
}

TEST_F(LineConnectionTest, HangUpWhilePaused_ConnectionMayDeleteItself) {
  tarvex::test::SocketPair p;
  bool gone = false;
  Service* s = make_self_deleting(p, &gone);
  write_all(p.b, "wait\n");
  ASSERT_TRUE(run_until(loop, [&] { return s->served == 1; }));
  tarvex::test::close_fd(p.b);
  // The condition reads gone and not s, which may already be deleted.
  ASSERT_TRUE(run_until(
      loop, [&] { return gone; }, 1000));
  EXPECT_TRUE(loop.entries.empty());
}

TEST_F(LineConnectionTest, HalfClosedPeer_GetsEveryReplyThenEndsWithZero_NoBusyLoop) {
  tarvex::test::SocketPair p;
  Service* s = make(p);
  // One write with three requests: "one" and "two" wait behind the open transaction and are served
  // after finish().
  write_all(p.b, "wait\none\ntwo\n");
  ASSERT_EQ(shutdown(p.b, SHUT_WR), 0);
  ASSERT_TRUE(run_until(loop, [&] { return s->served == 1; }));
  int passes = s->passes;
  run_for(loop, 50);
  // An input at its end stays readable for poll(), so a connection that kept asking for it would
  // be woken without pause; two passes are allowed for noticing it.
  EXPECT_LE(s->passes - passes, 2) << "a half-closed peer woke the paused connection repeatedly";
  EXPECT_TRUE(s->errs.empty()) << "a peer that only stopped sending is not gone";
  s->finish("done\n");
  ASSERT_TRUE(run_until(loop, [&] { return !s->errs.empty(); }));
  EXPECT_EQ(s->errs, std::vector<int>{0});
  EXPECT_EQ(read_n(p.b, 100), "done\none\ntwo\n");
}

TEST_F(LineConnectionTest, CloseWhenFlushed_SlowReaderGetsTheLongReplyThenEnd) {
  tarvex::test::SocketPair p;
  Service* s = make(p);
  // The first reply is above the high-water mark, so "bye" is read once the queue has sunk, and
  // "ignored" lies behind the close: two requests served in all.
  write_all(p.b, "big 300000 q\nbye\nignored\n");
  run_for(loop, 10);
  EXPECT_TRUE(s->errs.empty()) << "closed before the replies were written";
  std::string got;
  while (s->errs.empty()) {
    char buf[777];
    // MSG_DONTWAIT, because this thread also runs the loop: a blocking read would keep the
    // connection from ever sending what it waits for.
    ssize_t n = recv(p.b, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    run_for(loop, 0);
  }
  got += read_n(p.b, 1 << 20);
  EXPECT_EQ(s->errs, std::vector<int>{0});
  EXPECT_EQ(got, std::string(300000, 'q') + "\nbye\n");
  EXPECT_EQ(s->served.load(), 2) << "lines after the close were served";
}

TEST_F(LineConnectionTest, Abort_DropsQueuedRepliesAndEndsWithConnAborted) {
  tarvex::test::SocketPair p;
  Service* s = make(p);
  write_all(p.b, "big 500000\n");
  ASSERT_TRUE(run_until(loop, [&] { return s->served == 1; }));
  // The end is reported from the loop and not inside abort(), so the caller may go on using s
  // after the call.
  s->abort();
  EXPECT_TRUE(s->errs.empty());
  ASSERT_TRUE(run_until(loop, [&] { return !s->errs.empty(); }));
  EXPECT_EQ(s->errs, std::vector<int>{ECONNABORTED});
  // 500001 would be the whole reply with its newline; fewer shows that queued bytes were
  // discarded.
  EXPECT_LT(read_n(p.b, 1 << 20).size(), 500001u);
}

TEST_F(LineConnectionTest, CloseWhenFlushed_ClientWritingMore_ReadsEveryByteThenEndNotReset) {
  tarvex::test::SocketPair p;
  Service* s = make(p);
  std::thread server([&] {
    run_until(
        loop, [&] { return s->ended.load(); }, 10000);
  });
  constexpr size_t kReply = 4 << 20;
  write_all(p.b, "bye " + std::to_string(kReply) + "\n");
  usleep(50 * 1000);
  // Input that arrives while the reply is still being written, and is never
  // served: it must not turn the close into a reset.
  write_all(p.b, "one more\n");
  size_t got = 0;
  bool all_z = true;
  ssize_t n;
  int err = 0;
  char buf[65536];
  for (;;) {
    if ((tarvex::test::wait_for(p.b, POLLIN, 5000) & (POLLIN | POLLHUP | POLLERR)) == 0) {
      // Neither 0 nor -1, so the check below can tell a timeout from an end and from an error.
      n = -2;  // timed out
      break;
    }
    // A stream socket closed with unread input resets its peer, and this read would then fail with
    // ECONNRESET instead of delivering the rest and 0.
    n = ::read(p.b, buf, sizeof buf);
    if (n <= 0) {
      err = errno;
      break;
    }
    // got + i is the offset in the whole stream; offset kReply is the final newline, the one byte
    // that need not be 'z'.
    for (ssize_t i = 0; i < n; ++i) all_z = all_z && (buf[i] == 'z' || got + i == kReply);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(n, 0) << "the client's read ended with " << (n == -1 ? strerror(err) : "a timeout");
  EXPECT_EQ(got, kReply + 1);
  EXPECT_TRUE(all_z);
  tarvex::test::close_fd(p.b);  // the client's end: the connection closes at once
  server.join();
  EXPECT_EQ(s->errs, std::vector<int>{0});
  EXPECT_EQ(s->served.load(), 1);
}

TEST_F(LineConnectionTest, CloseWhenFlushed_ClientThatNeverEnds_WaitIsBoundedAndAbortable) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted while waiting" : "left waiting");
    tarvex::test::SocketPair p;
    Service* s = make(p);
    write_all(p.b, "bye\n");
    std::string got;
    ssize_t n = -1;
    ASSERT_TRUE(run_until(loop, [&] {
      char buf[16];
      n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, n);
      // 0 means the connection has ended its sending side; that it has not reported its end yet is
      // checked next.
      return n == 0;
    }));
    EXPECT_EQ(got, "bye\n");
    EXPECT_TRUE(s->errs.empty()) << "closed before the client's end";
    const long long t0 = now_ms();
    if (abort) s->abort();
    EXPECT_TRUE(s->errs.empty());
    ASSERT_TRUE(run_until(
        loop, [&] { return !s->errs.empty(); }, 5000));
    EXPECT_EQ(s->errs, std::vector<int>{abort ? ECONNABORTED : 0});
    // Aborting has to cut the wait short, 500 ms at most; left alone, it must run out by itself
    // within 4000 ms.
    EXPECT_LE(now_ms() - t0, abort ? 500 : 4000);
  }
}

TEST_F(LineConnectionTest, ReplyQueuedBeforeStart_LargerThanTheSocketBuffer_AllArrive) {
  tarvex::test::SocketPair p;
  // Built without make(), which would start it. With marks of 4 MiB and 1 MiB the reply of 1 MiB
  // stays below the high one.
  auto* s = new Service(p.a, &loop, 4 << 20, 1 << 20);
  p.a = -1;
  owned.push_back(s);
  const std::string r(1 << 20, 'r');
  ASSERT_TRUE(s->reply(r.data(), r.size()));
  // Bytes must be waiting at this point, or the case of start() with output pending would not be
  // tested.
  ASSERT_GT(s->output().queued(), 0u);
  ASSERT_EQ(s->start(), 0);
  std::string got;
  EXPECT_TRUE(run_until(loop, [&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    return got.size() >= r.size();
  }));
  EXPECT_TRUE(got == r) << got.size() << " bytes of " << r.size();
  // Flushed: POLLOUT is withdrawn, and the loop sleeps.
  const int passes = s->passes;
  run_for(loop, 50);
  EXPECT_LE(s->passes - passes, 1);
  write_all(p.b, "ping\n");
  std::string pong;
  EXPECT_TRUE(run_until(loop, [&] {
    char buf[16];
    ssize_t n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) pong.append(buf, n);
    return pong.size() >= 5;
  }));
  EXPECT_EQ(pong, "ping\n");
  EXPECT_TRUE(s->errs.empty());
}

TEST_F(LineConnectionTest, Push_ToAClientThatDoesNotRead_IsBoundedByItsLimitAndPolicy) {
  // 1 KiB pushes to a client that reads nothing, with a push limit of 16 KiB
  // (below the marks: the requests are never paused by the pushes).
  struct Case {
    const char* name;
    LineConnection::PushOverflow policy;
    bool dropped;  // the client is dropped at the first refused push
  };
  const Case cases[] = {
      {"drop the message", LineConnection::PushOverflow::drop_message, false},
      {"drop the client", LineConnection::PushOverflow::drop_client, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarvex::test::SocketPair p;
    Service* s = make(p);
    s->set_push_limit(16 * 1024, c.policy);
    // No bytes behind a length: refused for what it is, not as an overflow.
    errno = 0;
    // Refused with EINVAL before the limit counts, so not even drop_client ends the connection.
    EXPECT_FALSE(s->push(nullptr, 100));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(s->output().queued(), 0u);
    EXPECT_TRUE(s->errs.empty());
    const std::string msg = std::string(1023, 'p') + "\n";
    size_t taken = 0;
    size_t refused = 0;
    // At most 2000 messages of 1024 bytes, about 2 MB, and ten refusals, so that pushes after the
    // first refused one are tried too.
    for (int i = 0; i < 2000 && refused < 10; ++i) {
      if (s->push(msg.data(), msg.size())) {
        ++taken;
      } else {
        ++refused;
      }
      EXPECT_LE(s->output().queued(), 16u * 1024);
    }
    ASSERT_GT(refused, 0u) << "the socket took 2 MB: no bound was reached";
    ASSERT_TRUE(run_until(loop, [&] { return !c.dropped || !s->errs.empty(); }));
    if (c.dropped) {
      EXPECT_EQ(s->errs, std::vector<int>{ECONNABORTED});
      continue;
    }
    // The client stays, and gets whole messages, in order, then a reply.
    write_all(p.b, "hello\n");
    std::string got;
    EXPECT_TRUE(run_until(loop, [&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
      // The accepted messages and the six bytes of "hello\n"; a refused message must have left
      // nothing behind.
      return got.size() >= taken * msg.size() + 6;
    }));
    EXPECT_EQ(got.size(), taken * msg.size() + 6);
    EXPECT_TRUE(got.compare(0, msg.size(), msg) == 0);
    EXPECT_EQ(got.substr(got.size() - 6), "hello\n");
    EXPECT_TRUE(s->errs.empty());
  }
}

TEST_F(LineConnectionTest, Start_WithoutADescriptorOrTwice_IsRefusedWithItsCause) {
  Service none(-1, &loop, 0, 0);
  errno = 0;
  EXPECT_EQ(none.start(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(loop.entries.empty()) << "nothing is polled for it";
  tarvex::test::SocketPair p;
  Service* s = make(p);
  errno = 0;
  EXPECT_EQ(s->start(), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(loop.entries.size(), 1u);
}

TEST_F(LineConnectionTest, PushLimitOfZero_RefusesEveryPushEvenOfNoBytes) {
  struct Case {
    size_t limit;
    size_t len;
    bool taken;
  };
  // A push of exactly the limit is taken, one byte more is refused, and a limit of 0 refuses even
  // the empty push.
  const Case cases[] = {{0, 0, false}, {0, 1, false}, {1, 0, true}, {1, 1, true}, {1, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.len << " bytes");
    tarvex::test::SocketPair p;
    Service* s = make(p);
    s->set_push_limit(c.limit, LineConnection::PushOverflow::drop_message);
    EXPECT_EQ(s->push("xy", c.len), c.taken);
    char buf[4];
    const ssize_t n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT);
    const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    // A taken push may be in the socket, in the queue or split between them, so the two are added;
    // a refused one leaves 0 in both.
    EXPECT_EQ(sent + s->output().queued(), c.taken ? c.len : 0u);
  }
  // Refused as over the limit: the policy applies.
  tarvex::test::SocketPair p;
  Service* s = make(p);
  s->set_push_limit(0, LineConnection::PushOverflow::drop_client);
  EXPECT_FALSE(s->push("", 0));
  ASSERT_TRUE(run_until(loop, [&] { return !s->errs.empty(); }));
  EXPECT_EQ(s->errs, std::vector<int>{ECONNABORTED});
}

TEST_F(LineConnectionTest, OutputMarks_ReachTheDerivedConnectionOncePerCrossing) {
  tarvex::test::SocketPair p;
  Service* s = make(p, 8 * 1024, 2 * 1024);
  // Well above the 8 KiB mark, so that the pushes cross the mark before the limit refuses them.
  s->set_push_limit(1 << 20, LineConnection::PushOverflow::drop_message);
  const std::string msg(1024, 'm');
  while (!s->output().above_high_water()) ASSERT_TRUE(s->push(msg.data(), msg.size()));
  EXPECT_EQ(s->highs, 1);
  EXPECT_EQ(s->lows, 0);
  EXPECT_TRUE(s->reading_paused());
  std::string got;
  ASSERT_TRUE(run_until(loop, [&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(p.b, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    // Draining to 0 passes the 2 KiB mark once, so lows is 1, and the pause ends with it.
    return s->output().queued() == 0;
  }));
  EXPECT_EQ(s->highs, 1);
  EXPECT_EQ(s->lows, 1);
  EXPECT_FALSE(s->reading_paused());
}

TEST_F(LineConnectionTest, StripCr_TakesOnlyTheCarriageReturnBeforeTheNewline) {
  struct Case {
    bool strip;
    const char* replies;
  };
  // The four lines sent are "a\r", "\r", "b\rc" and an empty one. With stripping the first two
  // lose their final \r, while the one inside "b\rc" stays.
  const Case cases[] = {{false, "a\r\n\r\nb\rc\n\n"}, {true, "a\n\nb\rc\n\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strip ? "stripped" : "kept");
    tarvex::test::SocketPair p;
    Service* s = make(p);
    s->set_strip_cr(c.strip);
    write_all(p.b, "a\r\n\r\nb\rc\n\n");
    ASSERT_TRUE(run_until(loop, [&] { return s->served == 4; }));
    EXPECT_EQ(read_n(p.b, std::strlen(c.replies)), c.replies);
  }
}

TEST_F(LineConnectionTest, ServeAfterInputEnd_HalfClosedSubscriberGetsPushesUntilItHangsUp) {
  for (bool serve : {false, true}) {
    SCOPED_TRACE(serve ? "served after its input ended" : "disconnected once replied");
    tarvex::test::SocketPair p;
    Service* s = make(p);
    s->set_serve_after_input_end(serve);
    write_all(p.b, "sub\n");
    ASSERT_EQ(shutdown(p.b, SHUT_WR), 0);
    run_for(loop, 30);
    if (!serve) {
      EXPECT_EQ(s->errs, std::vector<int>{0});
      EXPECT_FALSE(s->push("x\n", 2));
      EXPECT_EQ(read_n(p.b, 100), "sub\n");
      continue;
    }
    EXPECT_TRUE(s->errs.empty());
    const int passes = s->passes;
    run_for(loop, 50);
    EXPECT_LE(s->passes - passes, 1) << "the ended input woke the connection repeatedly";
    EXPECT_TRUE(s->push("fix 1\n", 6));
    EXPECT_TRUE(s->push("fix 2\n", 6));
    // 4 + 6 + 6 = 16 bytes: the reply, then the pushes in the order they were made.
    EXPECT_EQ(read_n(p.b, 16), "sub\nfix 1\nfix 2\n");
    tarvex::test::close_fd(p.b);
    ASSERT_TRUE(run_until(
        loop, [&] { return !s->errs.empty(); }, 2000))
        << "the hang-up of a client whose input had ended went unseen";
    // EPIPE and not 0: here the client went away, whereas a half-close alone ends the other case
    // with 0.
    EXPECT_EQ(s->errs, std::vector<int>{EPIPE});
    EXPECT_FALSE(s->push("x\n", 2));
  }
}

}  // namespace
