// SPDX-License-Identifier: Apache-2.0
#include <tarvex/multiplexer.h>
#include <tarvex/signal_events.h>

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fds.h"

namespace {

using tarvex::test::open_fd_count;

constexpr unsigned int kGuardMs = 5000;

bool blocked_here(int signo) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, signo) == 1;
}

struct Delivery {
  int signo;
  pid_t sender;
  std::thread::id thread;
};

TEST(SignalEvents, SignalsToTheThreadOrTheProcess_ArriveOnceEachOnTheLoopThread) {
  Multiplexer loop;
  std::vector<Delivery> got;
  {
    SignalEvents signals(&loop);
    ASSERT_EQ(signals.open({SIGTERM, SIGINT, SIGHUP},
                           [&](int signo, pid_t sender) {
                             got.push_back({signo, sender, std::this_thread::get_id()});
                             if (got.size() == 3) loop.running = false;
                           }),
              0);
    EXPECT_NE(fcntl(signals.fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(raise(SIGTERM), 0);  // directed at this thread
    // A thread started after open() inherits the blocked mask: the signals it
    // sends to the process wait for the loop instead of killing it.
    bool inherited = false;
    std::thread sender([&] {
      inherited = blocked_here(SIGINT) && blocked_here(SIGHUP) && blocked_here(SIGTERM);
      kill(getpid(), SIGINT);
      kill(getpid(), SIGHUP);
    });
    sender.join();
    EXPECT_TRUE(inherited);
    loop.timers.add_timer(
        kGuardMs, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
    loop.run();
    loop.timers.clear();
  }
  ASSERT_EQ(got.size(), 3u);
  // The kernel picks the order among different signals; each comes once.
  std::vector<int> seen;
  for (const Delivery& d : got) {
    SCOPED_TRACE(d.signo);
    seen.push_back(d.signo);
    EXPECT_EQ(d.sender, getpid());
    EXPECT_EQ(d.thread, std::this_thread::get_id());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{SIGHUP, SIGINT, SIGTERM}));
}

TEST(SignalEvents, Destruction_DropsPendingSignalsAndRestoresTheMask) {
  int fds_before = open_fd_count();
  // SIGUSR2 was blocked before: it stays blocked after.
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, nullptr), 0);
  {
    Multiplexer loop;
    SignalEvents signals(&loop);
    ASSERT_EQ(signals.open({SIGHUP, SIGUSR2}, [](int, pid_t) { ADD_FAILURE() << "no pass ran"; }),
              0);
    EXPECT_TRUE(blocked_here(SIGHUP));
    // Pending at destruction: unblocked without being read first, SIGHUP
    // would end this test program.
    ASSERT_EQ(raise(SIGHUP), 0);
  }
  EXPECT_FALSE(blocked_here(SIGHUP));
  EXPECT_TRUE(blocked_here(SIGUSR2));
  EXPECT_EQ(open_fd_count(), fds_before);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_NE(sigismember(&pending, SIGUSR2), 1) << "the pending SIGUSR2 was consumed as well";
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr), 0);
}

TEST(SignalEvents, BadOpen_FailsWithEinvalAndChangesNothing) {
  Multiplexer loop;
  SignalEvents::Callback cb = [](int, pid_t) {};
  struct Case {
    const char* name;
    std::initializer_list<int> signals;
    bool with_callback;
  };
  const Case cases[] = {
      {"no signals", {}, true},
      {"SIGKILL", {SIGTERM, SIGKILL}, true},
      {"SIGSTOP", {SIGSTOP}, true},
      {"no callback", {SIGTERM}, false},
      {"not a signal", {SIGTERM, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalEvents signals(&loop);
    errno = 0;
    EXPECT_EQ(signals.open(c.signals, c.with_callback ? cb : SignalEvents::Callback()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(signals.fd, -1);
    EXPECT_FALSE(blocked_here(SIGTERM));
  }
  SignalEvents signals(&loop);
  ASSERT_EQ(signals.open({SIGTERM}, cb), 0);
  EXPECT_EQ(signals.open({SIGINT}, cb), -1) << "open twice";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(blocked_here(SIGINT));
}

TEST(SignalEvents, SetOfOneSignal_OpensWhateverItsNumber) {
  // The emptiness check must see every signal number, the last real-time
  // one included.
  Multiplexer loop;
  for (int signo : {SIGHUP, SIGUSR2, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(signo);
    SignalEvents signals(&loop);
    EXPECT_EQ(signals.open({signo}, [](int, pid_t) {}), 0) << strerror(errno);
    EXPECT_NE(signals.fd, -1);
  }
}

}  // namespace
