// SPDX-License-Identifier: Apache-2.0
#include <tarvex/multiplexer.h>
#include <tarvex/signal_events.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "loop_guard.h"

namespace {

using tarvex::test::open_fd_count;

constexpr unsigned int kGuardMs = 5000;

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

bool blocked_here(int signo) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, signo) == 1;
}

// The destructor leaves its signals blocked: each test that opens some puts
// the thread's mask back as it found it.
class KeepMask {
 public:
  KeepMask() { pthread_sigmask(SIG_BLOCK, nullptr, &saved_); }
  ~KeepMask() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

struct Delivery {
  int signo;
  pid_t sender;
  std::thread::id thread;
};

TEST(SignalEvents, SignalsToTheThreadOrTheProcess_ArriveOnceEachOnTheLoopThread) {
  KeepMask keep;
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
    EXPECT_TRUE(tarvex::test::run_loop(loop, kGuardMs));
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

TEST(SignalEvents, Destruction_DropsPendingSignalsAndKeepsThemBlocked) {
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
  // Left blocked: a SIGHUP sent after the drain stays pending instead of
  // ending the program on its way out.
  EXPECT_TRUE(blocked_here(SIGHUP));
  EXPECT_TRUE(blocked_here(SIGUSR2));
  EXPECT_EQ(open_fd_count(), fds_before);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_NE(sigismember(&pending, SIGUSR2), 1) << "the pending SIGUSR2 was consumed as well";
  EXPECT_NE(sigismember(&pending, SIGHUP), 1) << "the pending SIGHUP was not consumed";
  sigaddset(&usr2, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr), 0);
}

TEST(SignalEvents, BadOpen_FailsWithEinvalAndChangesNothing) {
  KeepMask keep;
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
      {"the C library's real-time signal", {SIGTERM, SIGRTMIN - 1}, true},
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

TEST(SignalEvents, RealTimeSignals_AreAcceptedAndEachQueuedOneGivesOneCall) {
  KeepMask keep;
  Multiplexer loop;
  // Every real-time signal the C library leaves to programs, in both forms.
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) {
    SCOPED_TRACE(signo);
    {
      SignalEvents listed(&loop);
      EXPECT_EQ(listed.open({signo}, [](int, pid_t) {}), 0) << strerror(errno);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    SignalEvents from_set(&loop);
    EXPECT_EQ(from_set.open(set, [](int, pid_t) {}), 0) << strerror(errno);
  }
  std::vector<Delivery> got;
  SignalEvents signals(&loop);
  // SIGRTMIN + 1 rather than SIGRTMAX, which valgrind keeps for itself.
  ASSERT_EQ(signals.open({SIGRTMIN, SIGRTMIN + 1},
                         [&](int signo, pid_t sender) {
                           got.push_back({signo, sender, std::this_thread::get_id()});
                           if (got.size() == 6) loop.running = false;
                         }),
            0)
      << strerror(errno);
  for (int i = 0; i < 5; ++i) {
    sigval v;
    memset(&v, 0, sizeof v);
    v.sival_int = i;
    ASSERT_EQ(sigqueue(getpid(), SIGRTMIN, v), 0);
  }
  ASSERT_EQ(raise(SIGRTMIN + 1), 0);
  loop.timers.add_timer(
      kGuardMs, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
  loop.run();
  loop.timers.clear();
  ASSERT_EQ(got.size(), 6u);
  int rtmin = 0;
  for (const Delivery& d : got) {
    EXPECT_EQ(d.sender, getpid());
    if (d.signo == SIGRTMIN) ++rtmin;
  }
  EXPECT_EQ(rtmin, 5);
}

TEST(SignalEvents, AStreamOfSigterms_DoesNotKillADaemonOnItsOrderlyWayOut) {
  // The daemon stops at the first SIGTERM, destroys its handlers and the
  // SignalEvents, and still has work to do; the sender keeps sending.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::close(ready[0]);
      int code = 1;
      {
        Multiplexer loop;
        SignalEvents signals(&loop);
        if (signals.open({SIGTERM}, [&](int, pid_t) { loop.running = false; }) == 0 &&
            ::write(ready[1], "r", 1) == 1) {
          loop.run();
          code = 0;
        }
      }
      usleep(50 * 1000);  // the rest of an orderly exit
      _exit(code);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    int status = 0;
    long long deadline = now_ms() + kGuardMs;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && now_ms() < deadline) {
      kill(child, SIGTERM);
      usleep(20);
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the daemon did not exit";
    }
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

TEST(SignalEvents, AStreamOfQueuedSignals_HoldsNeitherTheLoopNorTheDestructor) {
  // Senders queue real-time signals as fast as they can. The daemon must
  // still serve its other descriptors and get through destruction; it runs
  // in a child, since what is left pending there would end this process.
  pid_t daemon = fork();
  ASSERT_NE(daemon, -1);
  if (daemon == 0) {
    alarm(kGuardMs / 1000);  // a hold ends the child by SIGALRM
    const int signo = SIGRTMIN + 2;
    Multiplexer loop;
    long served = 0;
    auto* signals = new SignalEvents(&loop);
    if (signals->open({signo}, [&](int, pid_t) { ++served; }) != 0) _exit(2);
    int p[2];
    if (pipe(p) != 0) _exit(2);
    struct Reader : FdHandler {
      using FdHandler::FdHandler;
      void process(int) override { multiplexer->running = false; }
    } reader(p[0], &loop);
    loop.register_fd(&reader, POLLIN);
    const pid_t self = getpid();
    pid_t senders[3];
    for (pid_t& sender : senders) {
      sender = fork();
      if (sender == 0) {
        sigval v;
        memset(&v, 0, sizeof v);
        // Senders end with the daemon, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self) _exit(0);
        // The queue of pending signals is shared by every process of the
        // user: a sender that filled it would take siginfo from the
        // signals of the tests running beside this one. This limit, the
        // sender's own, keeps the backlog far below the user's.
        rlimit pending{4096, 4096};
        setrlimit(RLIMIT_SIGPENDING, &pending);
        while (sigqueue(self, signo, v) == 0 || errno == EAGAIN) {
        }
        _exit(0);
      }
    }
    usleep(200 * 1000);  // a backlog the senders keep topped up
    if (::write(p[1], "x", 1) != 1) _exit(2);
    loop.run();  // ends only when the pipe is served
    if (served == 0) _exit(3);
    delete signals;
    for (pid_t sender : senders) {
      kill(sender, SIGKILL);
      waitpid(sender, nullptr, 0);
    }
    loop.unregister_fd(&reader);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(SignalEvents, SetOfOneSignal_OpensWhateverItsNumber) {
  // The emptiness check must see every signal number, the last real-time
  // one included.
  KeepMask keep;
  Multiplexer loop;
  for (int signo : {SIGHUP, SIGUSR2, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(signo);
    SignalEvents signals(&loop);
    EXPECT_EQ(signals.open({signo}, [](int, pid_t) {}), 0) << strerror(errno);
    EXPECT_NE(signals.fd, -1);
  }
}

}  // namespace
