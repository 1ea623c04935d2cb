// SPDX-License-Identifier: Apache-2.0
#include <tarvex/local_server.h>
#include <tarvex/local_socket.h>
#include <tarvex/multiplexer.h>

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fds.h"
#include "log_capture.h"
#include "sys_fault.h"

namespace {

using tarvex::test::close_fd;
using tarvex::test::LogCapture;
using tarvex::test::open_fd_count;
using tarvex::test::ScopedCall;
using tarvex::test::unique_name;
using tarvex::test::wait_for;

// A run that has not ended by itself after this long has gone wrong.
constexpr unsigned int kGuardMs = 10000;

int connect_to(const std::string& name) {
  return connect_local_abstract_socket(name.c_str(), SOCK_STREAM | SOCK_CLOEXEC);
}

// Everything the peer sends until it closes (or 5 s pass without a byte).
std::string read_all(int fd) {
  std::string got;
  char buf[256];
  while (wait_for(fd, POLLIN) != 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A server on a fresh abstract name whose factory keeps every client it is
// handed (the fixture closes them) and records their credentials.
class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_factory([this](int fd, const ucred& peer) {
      accepted.push_back(fd);
      peers.push_back(peer);
      if (stop_at != 0 && accepted.size() >= stop_at) loop.running = false;
      return true;
    });
    ASSERT_EQ(server.listen_abstract(name.c_str()), 0) << strerror(errno);
  }
  void TearDown() override {
    for (int& fd : accepted) close_fd(fd);
    for (int& fd : clients) close_fd(fd);
  }

  // Runs the loop until it is stopped, at most kGuardMs.
  void run() {
    loop.running = true;
    auto* guard = loop.timers.create_timer(
        kGuardMs, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
    loop.run();
    loop.timers.del_timer(guard);
  }

  Multiplexer loop;
  LocalServer server{&loop};
  std::string name = unique_name("srv");
  std::vector<int> accepted;
  std::vector<ucred> peers;
  std::vector<int> clients;
  size_t stop_at = 0;  // the factory stops the loop at this many clients
};

TEST_F(LocalServerTest, OnePass_AcceptsEveryPendingClient_NonBlockingAndCloseOnExec) {
  constexpr size_t kClients = 50;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(connect_to(name));
    ASSERT_GE(clients.back(), 0) << strerror(errno);
  }
  server.process(POLLIN);
  ASSERT_EQ(accepted.size(), kClients);
  EXPECT_EQ(server.client_count(), kClients);
  for (size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(fcntl(accepted[i], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(accepted[i], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(peers[i].uid, getuid());
    EXPECT_EQ(peers[i].pid, getpid());
  }
  EXPECT_NE(fcntl(server.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(LocalServerTest, TwoHundredSimultaneousConnects_AllServed) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // Each client gets a greeting and then end of file; the factory hands the
  // descriptor back, so the server closes it.
  server.set_factory([this](int fd, const ucred&) {
    EXPECT_EQ(write(fd, "hi\n", 3), 3);
    accepted.push_back(-1);
    if (accepted.size() == kThreads * kPerThread) loop.running = false;
    return false;
  });
  std::atomic<int> greeted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<int> mine;
      for (int i = 0; i < kPerThread; ++i) mine.push_back(connect_to(name));
      for (int& fd : mine) {
        if (fd >= 0 && read_all(fd) == "hi\n") ++greeted;
        close_fd(fd);
      }
    });
  }
  run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(greeted.load(), kThreads * kPerThread);
  EXPECT_EQ(server.client_count(), 0u) << "refused hand-overs do not count";
}

TEST_F(LocalServerTest, RefusedPeer_ClosedBeforeAnythingIsReadOrWritten) {
  struct Case {
    const char* name;
    std::function<void(LocalServer&)> setup;
    bool served;
  };
  const Case cases[] = {
      {"own uid allowed by default", [](LocalServer&) {}, true},
      {"uid list without ours", [](LocalServer& s) { s.allow_uids({getuid() + 1}); }, false},
      {"empty uid list", [](LocalServer& s) { s.allow_uids({}); }, false},
      {"predicate that refuses",
       [](LocalServer& s) { s.set_peer_check([](const ucred& p) { return p.uid != getuid(); }); },
       false},
      {"predicate that accepts",
       [](LocalServer& s) { s.set_peer_check([](const ucred& p) { return p.pid == getpid(); }); },
       true},
  };
  bool refusal_logged = false;  // the first of the server's refusals
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(server);
    LogCapture log;
    int client = connect_to(name);
    ASSERT_GE(client, 0);
    ASSERT_EQ(write(client, "PING\n", 5), 5);
    size_t before = accepted.size();
    server.process(POLLIN);
    if (c.served) {
      ASSERT_EQ(accepted.size(), before + 1);
      char buf[8];
      // The request is still there for the daemon: nobody read it.
      EXPECT_EQ(read(accepted.back(), buf, sizeof buf), 5);
      EXPECT_TRUE(log.texts().empty());
    } else {
      EXPECT_EQ(accepted.size(), before);
      EXPECT_EQ(read_all(client), "") << "a refused peer is told nothing";
      if (refusal_logged) {
        // Within a minute of the first, a refusal is counted, not logged.
        EXPECT_TRUE(log.texts().empty()) << log.texts()[0];
      } else {
        ASSERT_EQ(log.texts().size(), 1u);
        EXPECT_NE(log.texts()[0].find("refused"), std::string::npos) << log.texts()[0];
        refusal_logged = true;
      }
    }
    close_fd(client);
  }
}

TEST_F(LocalServerTest, ClientLimit_RefusesWithALineUntilAPlaceIsFree) {
  server.set_client_limit(2, "ERROR busy\n");
  for (int i = 0; i < 4; ++i) clients.push_back(connect_to(name));
  server.process(POLLIN);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(server.client_count(), 2u);
  EXPECT_EQ(read_all(clients[2]), "ERROR busy\n");
  EXPECT_EQ(read_all(clients[3]), "ERROR busy\n");

  close_fd(accepted[0]);
  server.client_closed();
  clients.push_back(connect_to(name));
  server.process(POLLIN);
  EXPECT_EQ(accepted.size(), 3u) << "a freed place takes the next client";
  EXPECT_EQ(server.client_count(), 2u);
}

// Counts the server's tries to accept.
int g_accepts = 0;
int counting_accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  ++g_accepts;
  return tarvex::sys::kRealCalls.accept4(fd, addr, len, flags);
}

TEST_F(LocalServerTest, DescriptorTableFull_BacksOffWithoutSpinningThenAccepts) {
  // valgrind does not give its descriptors below a lowered limit back when
  // the limit is raised again; the other builds run this.
  if (tarvex::test::under_valgrind())
    GTEST_SKIP() << "descriptor table exhaustion is not emulated faithfully under valgrind";
  // One client served first warms up the sanitizers' dynamic type checks of
  // the calls below: the first check of a type needs a pipe, which a full
  // table would refuse.
  clients.push_back(connect_to(name));
  stop_at = 1;
  run();
  ASSERT_EQ(accepted.size(), 1u);

  constexpr size_t kWaiting = 3;
  for (size_t i = 0; i < kWaiting; ++i) clients.push_back(connect_to(name));
  server.set_backoff(50);

  // Fill the descriptor table under a lowered limit.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = fcntl(0, F_DUPFD, 0);
  ASSERT_GE(highest, 0);
  close(highest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) != -1;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  LogCapture log;
  {
    ScopedCall count(&tarvex::sys::Calls::accept4, &counting_accept4);
    g_accepts = 0;
    stop_at = 0;
    loop.timers.add_timer(
        300, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
    run();
  }
  size_t served_while_full = accepted.size() - 1;
  for (int& fd : filler) close_fd(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(served_while_full, 0u);
  // 300 ms at one accept try per 50 ms back-off: a handful, where a listener
  // left in the poll set is tried on every pass, tens of thousands of times.
  EXPECT_GE(g_accepts, 2);
  EXPECT_LE(g_accepts, 12) << "the loop spins on a listener it cannot accept from";
  EXPECT_GE(log.texts().size(), 1u);
  EXPECT_LE(log.texts().size(), 10u) << "one log line per back-off, not per pass";

  stop_at = 1 + kWaiting;
  run();
  EXPECT_EQ(accepted.size(), 1 + kWaiting) << "waiting clients are served later";
  EXPECT_FALSE(server.backing_off());
}

int g_failed_accepts = 0;
int accept4_emfile(int, sockaddr*, socklen_t*, int) {
  ++g_failed_accepts;
  errno = EMFILE;
  return -1;
}

TEST_F(LocalServerTest, BackOffOfZero_IsRaisedToTheShortestThatDoesNotSpin) {
  clients.push_back(connect_to(name));
  server.set_backoff(0);
  LogCapture log;
  ScopedCall fail(&tarvex::sys::Calls::accept4, &accept4_emfile);
  g_failed_accepts = 0;
  loop.timers.add_timer(
      300, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
  run();
  // At most one try per 10 ms; a back-off of 0 tried on every pass.
  EXPECT_GE(g_failed_accepts, 2);
  EXPECT_LE(g_failed_accepts, 40);
}

TEST_F(LocalServerTest, AcceptFailingForLong_LogsTheFirstOfTheRun_EvenWithAcceptsBetween) {
  clients.push_back(connect_to(name));
  server.set_backoff(10);
  LogCapture log;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    {
      ScopedCall fail(&tarvex::sys::Calls::accept4, &accept4_emfile);
      g_failed_accepts = 0;
      loop.timers.add_timer(
          300, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
      run();
    }
    EXPECT_GE(g_failed_accepts, 5);
    // A peer that frees a descriptor now and then (one client served between
    // the failures) does not start a new run of lines.
    EXPECT_EQ(log.texts().size(), 1u) << "one line within the minute";
    stop_at = accepted.size() + 1;
    run();
    ASSERT_EQ(accepted.size(), static_cast<size_t>(round));
    clients.push_back(connect_to(name));
  }
}

TEST_F(LocalServerTest, FactoryClearedAfterTheSocketWasMade_ClientIsClosedNotLeaked) {
  const int fds = open_fd_count();
  server.set_factory(nullptr);
  LogCapture log;
  int c = connect_to(name);
  ASSERT_GE(c, 0);
  loop.timers.add_timer(
      100, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
  run();
  EXPECT_EQ(read_all(c), "");  // closed by the server: end of stream
  close_fd(c);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(LocalServerSetup, AdoptedSocket_MadeNonBlockingCloseOnExecAndServed) {
  std::string name = unique_name("init");
  // A listening socket as init hands it over: blocking, inheritable.
  int handed = create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM);
  ASSERT_GE(handed, 0);
  int fds_before = open_fd_count();
  {
    Multiplexer loop;
    LocalServer server(&loop);
    int got = -1;
    server.set_factory([&got](int fd, const ucred&) {
      got = fd;
      return false;
    });
    ASSERT_EQ(server.adopt(handed), 0);
    EXPECT_NE(fcntl(handed, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(handed, F_GETFD) & FD_CLOEXEC, 0);
    int client = connect_to(name);
    ASSERT_GE(client, 0);
    server.process(POLLIN);
    EXPECT_GE(got, 0);
    server.process(POLLIN);  // nothing pending: returns at once
    close_fd(client);
  }
  EXPECT_EQ(open_fd_count(), fds_before - 1) << "the server owned and closed the handed socket";
  EXPECT_EQ(fcntl(handed, F_GETFD), -1);
}

TEST(LocalServerSetup, BadSetup_FailsWithErrnoAndLeavesNothingOpen) {
  int fds_before = open_fd_count();
  Multiplexer loop;
  std::string name = unique_name("bad");
  {
    LocalServer server(&loop);
    errno = 0;
    EXPECT_EQ(server.listen_abstract(name.c_str()), -1);
    EXPECT_EQ(errno, EINVAL) << "no factory";
    server.set_factory([](int, const ucred&) { return false; });
    struct Bad {
      const char* name;
      int fd;
      int err;
    };
    tarvex::test::SocketPair pair;
    tarvex::test::Pipe pipe;
    const Bad bad[] = {
        {"negative", -1, EINVAL},
        {"connected socket", pair.a, EINVAL},
        {"pipe", pipe.r, ENOTSOCK},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.name);
      errno = 0;
      EXPECT_EQ(server.adopt(b.fd), -1);
      EXPECT_EQ(errno, b.err);
    }
    EXPECT_NE(fcntl(pair.a, F_GETFD), -1) << "a refused descriptor stays the caller's";
    errno = 0;
    EXPECT_EQ(server.listen_abstract(std::string(108, 'n').c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    ASSERT_EQ(server.listen_abstract(name.c_str()), 0);
    EXPECT_EQ(server.listen_abstract(name.c_str()), -1);
    EXPECT_EQ(errno, EBUSY);
    LocalServer second(&loop);
    second.set_factory([](int, const ucred&) { return false; });
    LogCapture log;
    EXPECT_EQ(second.listen_abstract(name.c_str()), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(log.texts().size(), 1u);
  }
  EXPECT_EQ(open_fd_count(), fds_before);
}

}  // namespace
