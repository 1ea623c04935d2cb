// SPDX-License-Identifier: Apache-2.0
#include <tarvex/local_server.h>
#include <tarvex/local_socket.h>
#include <tarvex/multiplexer.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"
#include "loop_guard.h"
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
  void run() { tarvex::test::run_loop(loop, kGuardMs); }

  Multiplexer loop;
  LocalServer server{&loop};
  std::string name = unique_name("srv");
  std::vector<int> accepted;
  std::vector<ucred> peers;
  std::vector<int> clients;
  size_t stop_at = 0;  // the factory stops the loop at this many clients
};

TEST_F(LocalServerTest, OnePass_AcceptsPendingClientsUpToItsBound_NonBlockingAndCloseOnExec) {
  // Fewer than the bound: one pass takes them all. More: one pass takes the
  // bound, the next passes the rest.
  constexpr size_t kBound = LocalServer::kAcceptsPerPass;
  constexpr size_t kClients = 50;
  static_assert(kClients < kBound, "the first pass is to take every client");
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

  constexpr size_t kMore = 2 * kBound + 10;
  for (size_t i = 0; i < kMore; ++i) {
    clients.push_back(connect_to(name));
    ASSERT_GE(clients.back(), 0) << strerror(errno);
  }
  server.process(POLLIN);
  EXPECT_EQ(accepted.size(), kClients + kBound);
  server.process(POLLIN);
  server.process(POLLIN);
  EXPECT_EQ(accepted.size(), kClients + kMore) << "the rest come in the next passes";
}

// Connects and closes without pause for `ms` or until told to stop, as a
// hostile local process would; counts its connects. Its own deadline lets a
// loop that it holds in one pass come back, and the test fail, not hang.
class ConnectFlood {
 public:
  ConnectFlood(const std::string& name, int threads, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, name, end] {
        while (!stop_.load() && std::chrono::steady_clock::now() < end) {
          // Non-blocking: a full backlog gives EAGAIN instead of a wait that
          // would outlast the test's loop.
          int fd = connect_local_abstract_socket(name.c_str(), SOCK_STREAM | SOCK_NONBLOCK);
          if (fd >= 0) {
            ++connects_;
            close(fd);
          }
        }
      });
    }
  }
  ~ConnectFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  ConnectFlood(const ConnectFlood&) = delete;
  ConnectFlood& operator=(const ConnectFlood&) = delete;
  long connects() const { return connects_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0};
  std::vector<std::thread> threads_;
};

// A timer that re-arms itself every `period` ms, counting its calls.
struct Ticker {
  Multiplexer* loop;
  unsigned int period;
  int ticks = 0;
  static void tick(void* self) {
    auto* t = static_cast<Ticker*>(self);
    ++t->ticks;
    t->loop->timers.create_timer(t->period, &Ticker::tick, t);
  }
};

TEST_F(LocalServerTest, ConnectAndCloseFlood_LeavesTimersTheirPaceAndIsStillServed) {
  struct Case {
    const char* what;
    bool refused;
  };
  const Case cases[] = {{"allowed peer", false}, {"refused peer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refused) server.allow_uids({getuid() + 1});
    long served = 0;
    server.set_factory([&served](int, const ucred&) {
      ++served;
      return false;  // the server closes it
    });
    LogCapture log;
    Ticker ticker{&loop, 10};
    long connects = 0;
    {
      ConnectFlood flood(name, 2, 1000);
      loop.timers.create_timer(10, &Ticker::tick, &ticker);
      loop.timers.add_timer(
          1000, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
      run();
      connects = flood.connects();
    }
    // About 100 in a second; a pass that accepts until EAGAIN under the flood
    // lets it fire a few times at most.
    EXPECT_GE(ticker.ticks, 30) << connects << " connects";
    if (!c.refused) {
      EXPECT_GT(served, 0) << "the flood's clients are served too";
    }
    EXPECT_GT(connects, 0);
    EXPECT_LE(log.texts().size(), 1u) << "a refusal's line at most; then one a minute";
    EXPECT_LE(log.texts().size(), 1u) << "a refusal's line at most; then one a minute";
    // Drain what the flood left queued, then stop the ticker.
    for (int i = 0; i < 1000 && wait_for(server.fd, POLLIN, 0) != 0; ++i) server.process(POLLIN);
    loop.timers.del_timer(&Ticker::tick);
  }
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own per case: each logs its first refusal.
    std::string own_name = unique_name("refuse");
    LocalServer own(&loop);
    own.set_factory([this](int fd, const ucred&) {
      accepted.push_back(fd);
      return true;
    });
    ASSERT_EQ(own.listen_abstract(own_name.c_str()), 0);
    c.setup(own);
    LogCapture log;
    int client = connect_to(own_name);
    ASSERT_GE(client, 0);
    ASSERT_EQ(write(client, "PING\n", 5), 5);
    size_t before = accepted.size();
    own.process(POLLIN);
    if (c.served) {
      ASSERT_EQ(accepted.size(), before + 1);
      char buf[8];
      // The request is still there for the daemon: nobody read it.
      EXPECT_EQ(read(accepted.back(), buf, sizeof buf), 5);
      EXPECT_TRUE(log.texts().empty());
    } else {
      EXPECT_EQ(accepted.size(), before);
      EXPECT_EQ(read_all(client), "") << "a refused peer is told nothing";
      ASSERT_EQ(log.texts().size(), 1u);
      EXPECT_NE(log.texts()[0].find("refused"), std::string::npos) << log.texts()[0];
    }
    close_fd(client);
  }
}

// The library's clock moved on by g_clock_shift_s, for the one-a-minute rule.
long g_clock_shift_s = 0;
int shifted_clock(clockid_t clock, timespec* now) {
  int r = tarvex::sys::kRealCalls.clock_gettime(clock, now);
  now->tv_sec += g_clock_shift_s;
  return r;
}

// The lines of `log` that contain `what`.
std::vector<std::string> lines_with(const LogCapture& log, const std::string& what) {
  std::vector<std::string> found;
  for (const std::string& t : log.texts()) {
    if (t.find(what) != std::string::npos) found.push_back(t);
  }
  return found;
}

TEST_F(LocalServerTest, ManyRefusedClients_LogTheFirstThenOneAMinuteWithTheCountSince) {
  struct Case {
    const char* what;
    bool by_limit;  // else by the peer check
    const char* told;
  };
  const Case cases[] = {{"peer check", false, ""}, {"client limit", true, "ERROR busy\n"}};
  constexpr int kRefused = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string own_name = unique_name("flood");
    LocalServer own(&loop);
    own.set_factory([this](int fd, const ucred&) {
      accepted.push_back(fd);
      return true;
    });
    ASSERT_EQ(own.listen_abstract(own_name.c_str()), 0);
    if (c.by_limit) {
      own.set_client_limit(1);
      clients.push_back(connect_to(own_name));
      own.process(POLLIN);
      ASSERT_EQ(own.client_count(), 1u);
    } else {
      own.allow_uids({getuid() + 1});
    }
    LogCapture log;
    std::vector<int> refused;
    for (int i = 0; i < kRefused; ++i) {
      refused.push_back(connect_to(own_name));
      ASSERT_GE(refused.back(), 0);
    }
    for (int pass = 0; pass < 20 && wait_for(own.fd, POLLIN, 0) != 0; ++pass) own.process(POLLIN);
    EXPECT_EQ(read_all(refused.front()), c.told) << "the refusals themselves stay";
    EXPECT_EQ(read_all(refused.back()), c.told);
    for (int& fd : refused) close_fd(fd);
    ASSERT_EQ(lines_with(log, "refused").size(), 1u) << kRefused << " refusals, one line";
    EXPECT_EQ(log.texts().size(), 1u);

    // A minute on, the next refusal is logged with the count held back.
    g_clock_shift_s = 61;
    {
      ScopedCall later(&tarvex::sys::Calls::clock_gettime, &shifted_clock);
      int next = connect_to(own_name);
      own.process(POLLIN);
      close_fd(next);
    }
    g_clock_shift_s = 0;
    auto lines = lines_with(log, "refused");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(" + std::to_string(kRefused - 1) + " more since the last line)"),
              std::string::npos)
        << lines[1];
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
  EXPECT_EQ(log.texts().size(), 1u) << "the first back-off's line; then one a minute";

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
  ASSERT_EQ(log.texts().size(), 1u) << "one line for a run of back-offs";

  // A minute on, the next back-off is logged with the count held back.
  int before = g_failed_accepts;
  g_clock_shift_s = 61;
  {
    ScopedCall later(&tarvex::sys::Calls::clock_gettime, &shifted_clock);
    server.process(POLLIN);
  }
  g_clock_shift_s = 0;
  ASSERT_EQ(log.texts().size(), 2u);
  EXPECT_NE(log.texts()[1].find("(" + std::to_string(before - 1) + " more since the last line)"),
            std::string::npos)
      << log.texts()[1];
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

// A handler that owns a client's descriptor, as a daemon's connection does.
struct Wrapper : FdHandler {
  using FdHandler::FdHandler;
  void process(int) override {}
};

TEST_F(LocalServerTest, FactoryThatRefuses_ItsClosedDescriptorIsNotClosedAgain) {
  struct Case {
    const char* what;
    bool wrap_and_delete;  // the factory's handler closes the descriptor
    bool reuse_number;     // and the number names another file before it returns
  };
  const Case cases[] = {
      {"left open: closed by the server", false, false},
      {"closed by its handler", true, false},
      {"closed by its handler, number reused", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds = open_fd_count();
    int number = -1;
    server.set_factory([&](int fd, const ucred&) {
      number = fd;
      if (c.wrap_and_delete) delete new Wrapper(fd, &loop);
      if (c.reuse_number) {
        int other = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
        if (other != fd) {
          EXPECT_EQ(dup3(other, fd, O_CLOEXEC), fd);
          close(other);
        }
      }
      return false;
    });
    int client = connect_to(name);
    ASSERT_GE(client, 0);
    server.process(POLLIN);
    ASSERT_GE(number, 0);
    EXPECT_EQ(read_all(client), "") << "the refused client sees the end";
    close_fd(client);
    if (c.reuse_number) {
      struct stat st {};
      ASSERT_EQ(fstat(number, &st), 0) << "the server closed a descriptor that was not its own";
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      close(number);
    }
    EXPECT_EQ(open_fd_count(), fds);
  }
}

TEST_F(LocalServerTest, Stop_EndsAcceptingAndClosesTheSocketButNoClient) {
  struct Case {
    const char* what;
    int where;  // 0: outside the loop, 1: from the factory, 2: from a timer, 3: from the check
  };
  const Case cases[] = {{"outside the loop", 0},
                        {"from the factory", 1},
                        {"from a timer", 2},
                        {"from the peer check", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string own_name = unique_name("stop");
    LocalServer own(&loop);
    std::vector<int> taken;
    own.set_factory([&](int fd, const ucred&) {
      taken.push_back(fd);
      if (c.where == 1) own.stop();
      return true;
    });
    if (c.where == 3) {
      own.set_peer_check([&own](const ucred&) {
        own.stop();
        return true;
      });
    }
    ASSERT_EQ(own.listen_abstract(own_name.c_str()), 0);
    int fds = open_fd_count();
    // Three waiting clients; a stop from a hook ends the pass after the first.
    for (int i = 0; i < 3; ++i) clients.push_back(connect_to(own_name));
    if (c.where == 0) {
      own.process(POLLIN);
      own.stop();
    } else if (c.where == 2) {
      own.process(POLLIN);
      loop.timers.add_timer(
          1, [](void* s) { static_cast<LocalServer*>(s)->stop(); }, &own);
    }
    loop.timers.add_timer(
        50, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
    run();
    EXPECT_EQ(own.fd, -1);
    EXPECT_FALSE(own.backing_off());
    EXPECT_EQ(taken.size(), c.where == 1 || c.where == 3 ? 1u : 3u);
    EXPECT_EQ(own.client_count(), taken.size());
    // Connecting now is refused by the kernel: nobody listens on the name.
    errno = 0;
    EXPECT_EQ(connect_to(own_name), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // The clients handed over are the daemon's and still connected.
    ASSERT_EQ(write(clients[clients.size() - 3], "x", 1), 1);
    char x = 0;
    EXPECT_EQ(read(taken[0], &x, 1), 1);
    EXPECT_EQ(open_fd_count(), fds + 3 + static_cast<int>(taken.size()) - 1)
        << "the listening socket is closed, the clients are not";
    own.stop();  // again: nothing to do
    for (int& fd : taken) close_fd(fd);
    // It may listen again.
    EXPECT_EQ(own.listen_abstract(own_name.c_str()), 0);
  }
}

// A Unix socket of `type` bound to the abstract `name`, not listening.
int bound_abstract(const std::string& name, int type) {
  int s = socket(AF_UNIX, type, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) close_fd(s);
  return s;
}

TEST(LocalServerSetup, AdoptedSocket_MadeNonBlockingCloseOnExecAndServed) {
  // As init hands a socket over: blocking, inheritable, and listening only
  // for a "+listen" type.
  struct Form {
    const char* what;
    bool listening;
    int type;
  };
  const Form forms[] = {
      {"listening", true, SOCK_STREAM},
      {"bound, not listening", false, SOCK_STREAM},
      {"seqpacket, bound, not listening", false, SOCK_SEQPACKET},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    std::string name = unique_name("init");
    int handed = f.listening ? create_listening_local_abstract_socket(name.c_str(), f.type)
                             : bound_abstract(name, f.type);
    ASSERT_GE(handed, 0);
    ASSERT_EQ(fcntl(handed, F_SETFD, 0), 0);
    int fds_before = open_fd_count();
    {
      Multiplexer loop;
      LocalServer server(&loop);
      int got = -1;
      server.set_factory([&got](int fd, const ucred&) {
        got = fd;
        return false;
      });
      ASSERT_EQ(server.adopt(handed), 0) << strerror(errno);
      EXPECT_NE(fcntl(handed, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(handed, F_GETFD) & FD_CLOEXEC, 0);
      int client = connect_local_abstract_socket(name.c_str(), f.type | SOCK_CLOEXEC);
      ASSERT_GE(client, 0) << strerror(errno);
      server.process(POLLIN);
      EXPECT_GE(got, 0);
      server.process(POLLIN);  // nothing pending: returns at once
      close_fd(client);
    }
    EXPECT_EQ(open_fd_count(), fds_before - 1) << "the server owned and closed the handed socket";
    EXPECT_EQ(fcntl(handed, F_GETFD), -1);
  }
}

std::vector<int> g_backlogs;
int recording_listen(int fd, int backlog) {
  g_backlogs.push_back(backlog);
  return tarvex::sys::kRealCalls.listen(fd, backlog);
}

TEST(LocalServerSetup, OwnOrBoundSocket_ListenedOnOnceWithTheFullBacklog) {
  Multiplexer loop;
  struct Case {
    const char* what;
    bool own;  // listen_abstract, else adopt of a bound socket
  };
  const Case cases[] = {{"own abstract socket", true}, {"adopted bound socket", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("once");
    int bound = c.own ? -1 : bound_abstract(name, SOCK_STREAM | SOCK_CLOEXEC);
    LocalServer server(&loop);
    server.set_factory([](int, const ucred&) { return false; });
    g_backlogs.clear();
    {
      ScopedCall record(&tarvex::sys::Calls::listen, &recording_listen);
      ASSERT_EQ(c.own ? server.listen_abstract(name.c_str()) : server.adopt(bound), 0);
    }
    EXPECT_EQ(g_backlogs, std::vector<int>{SOMAXCONN});
  }
}

int g_getsockname_errno = 0;
int failing_getsockname(int, sockaddr*, socklen_t*) {
  errno = g_getsockname_errno;
  return -1;
}

TEST(LocalServerSetup, AddressThatCannotBeRead_FailsTheSetupWithItsErrnoAndLeavesNothing) {
  Multiplexer loop;
  struct Case {
    const char* what;
    int form;  // 0: listen_abstract, 1: adopt of a listener, 2: adopt of a bound socket
  };
  const Case cases[] = {{"own socket", 0}, {"adopted listener", 1}, {"adopted bound socket", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("noaddr");
    int handed = c.form == 1   ? create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM)
                 : c.form == 2 ? bound_abstract(name, SOCK_STREAM | SOCK_CLOEXEC)
                               : -1;
    int fds = open_fd_count();
    LocalServer server(&loop);
    server.set_factory([](int, const ucred&) { return false; });
    LogCapture log;
    g_getsockname_errno = ENOBUFS;
    {
      ScopedCall fail(&tarvex::sys::Calls::getsockname, &failing_getsockname);
      errno = 0;
      EXPECT_EQ(c.form == 0 ? server.listen_abstract(name.c_str()) : server.adopt(handed), -1);
      EXPECT_EQ(errno, ENOBUFS);
    }
    EXPECT_EQ(server.fd, -1);
    EXPECT_TRUE(loop.entries.empty());
    EXPECT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(open_fd_count(), fds) << "nothing left open, nothing of the caller's closed";
    if (c.form == 2) {
      int listening = 1;
      socklen_t len = sizeof listening;
      ASSERT_EQ(getsockopt(handed, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
      EXPECT_EQ(listening, 0);
    }
    if (handed >= 0) close_fd(handed);
  }
}

TEST(LocalServerSetup, AdoptRefusedAfterItsChecks_LeavesTheCallersSocketAsItWas) {
  // A blocking, inheritable socket, refused by a step that comes after the
  // flags are changed, or after a bound socket would be made to listen.
  struct Case {
    const char* what;
    bool listening;           // else bound, not listening
    bool already_registered;  // else the address cannot be read
    int err;
  };
  const Case cases[] = {{"address cannot be read", true, false, ENOBUFS},
                        {"server already registered", true, true, EBUSY},
                        {"bound socket, server already registered", false, true, EBUSY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("asis");
    int handed = c.listening ? create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM)
                             : bound_abstract(name, SOCK_STREAM);
    ASSERT_GE(handed, 0);
    ASSERT_EQ(fcntl(handed, F_SETFD, 0), 0);
    const int status = fcntl(handed, F_GETFL);
    ASSERT_EQ(status & O_NONBLOCK, 0);
    Multiplexer loop;
    LocalServer server(&loop);
    server.set_factory([](int, const ucred&) { return false; });
    if (c.already_registered) {
      ASSERT_EQ(loop.register_fd(&server, POLLIN), 0);
    }
    g_getsockname_errno = c.err;
    {
      ScopedCall fail(&tarvex::sys::Calls::getsockname, c.already_registered
                                                            ? tarvex::sys::kRealCalls.getsockname
                                                            : &failing_getsockname);
      errno = 0;
      EXPECT_EQ(server.adopt(handed), -1);
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(server.fd, -1);
    EXPECT_EQ(fcntl(handed, F_GETFL), status) << "still blocking";
    EXPECT_EQ(fcntl(handed, F_GETFD), 0) << "still inherited by exec";
    int listening = -1;
    socklen_t len = sizeof listening;
    ASSERT_EQ(getsockopt(handed, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
    EXPECT_EQ(listening != 0, c.listening);
    loop.unregister_fd(&server);
    close_fd(handed);
  }
}

TEST_F(LocalServerTest, RefusedClientWhoseAddressCannotBeRead_IsClosedUnlessItIsGone) {
  struct Case {
    int err;
    bool closed_by_server;
  };
  // EBADF, ENOTSOCK: the number names no socket of ours any more; anything
  // else: it is still the client, and closed.
  const Case cases[] = {{ENOBUFS, true}, {EBADF, false}, {ENOTSOCK, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    int number = -1;
    server.set_factory([&number](int fd, const ucred&) {
      number = fd;
      return false;
    });
    int fds = open_fd_count();
    int client = connect_to(name);
    ASSERT_GE(client, 0);
    g_getsockname_errno = c.err;
    {
      ScopedCall fail(&tarvex::sys::Calls::getsockname, &failing_getsockname);
      server.process(POLLIN);
    }
    ASSERT_GE(number, 0);
    EXPECT_EQ(fcntl(number, F_GETFD) == -1, c.closed_by_server);
    if (!c.closed_by_server) close(number);
    close_fd(client);
    EXPECT_EQ(open_fd_count(), fds);
  }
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
    int unbound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int datagram = bound_abstract(unique_name("dgram"), SOCK_DGRAM | SOCK_CLOEXEC);
    // A listening socket of the network: its clients have no credentials.
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(tcp, -1);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(tcp, 4), 0);
    const Bad bad[] = {
        {"negative", -1, EINVAL},
        {"connected socket", pair.a, EINVAL},
        {"pipe", pipe.r, ENOTSOCK},
        {"unbound socket", unbound, EINVAL},
        {"bound datagram socket", datagram, EINVAL},
        {"TCP listener", tcp, ENOTSOCK},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.name);
      errno = 0;
      EXPECT_EQ(server.adopt(b.fd), -1);
      EXPECT_EQ(errno, b.err);
    }
    EXPECT_NE(fcntl(pair.a, F_GETFD), -1) << "a refused descriptor stays the caller's";
    int listening = 1;
    socklen_t len = sizeof listening;
    ASSERT_EQ(getsockopt(unbound, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
    EXPECT_EQ(listening, 0) << "a refused socket was made to listen";
    close_fd(unbound);
    close_fd(datagram);
    close_fd(tcp);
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
