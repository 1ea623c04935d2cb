// SPDX-License-Identifier: Apache-2.0
// The GNSS example daemon from outside, as its users meet it: a simulated
// receiver on a pty (behind a symlink, so it can be unplugged and plugged
// again), real clients on the abstract socket, signals sent to the process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"

// Runs the daemon as a child process between two fakes: a Receiver whose thread writes numbered
// fixes into a pty, and Clients that talk to the daemon's abstract socket. A fix number travels
// from the receiver through the daemon to a client's line, where fix_number takes it out again, so
// a lost or reordered fix shows as a break in the count. The tests plug the receiver in, start the
// daemon, which returns once a connect succeeds, then compare replies, statistics, log lines and
// exit status. The test thread steers the receiver's thread through atomics.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The receiver: "$GPRMC,<n>,..." every 100 ms, numbered so that a gap shows,
// and "$PTVX,ACK" to each "$PTVX,RESET" while acks are on.
class Receiver {
 public:
  explicit Receiver(std::string link) : link_(std::move(link)) {}
  // Needed when a test returns early from a failed assertion: destroying a std::thread that is
  // still joinable would end the whole program. After an explicit unplug() this does nothing.
  ~Receiver() { unplug(); }

  // The symlink is made last, so the daemon finds the path only when the pty is raw and the thread
  // is running. A failed ASSERT returns from plug() alone; the calling test goes on.
  void plug() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    termios t{};
    tcgetattr(master_, &t);
    // Without raw mode the terminal would echo the fixes back to the master, where run() looks for
    // requests, and would translate their line ends.
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    char name[128];
    ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
    // The daemon opens the slave itself; keep one open so the line does not
    // hang up between its opens.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Set before the thread starts, because run() leaves its loop as soon as it finds this false.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    ASSERT_EQ(symlink(name, link_.c_str()), 0);
  }

  // The order matters: the link goes first, so the path can't be opened again, and the thread is
  // joined before the descriptors close, so it can't use a closed or reused number. Closing the
  // master then hangs up the slave that the daemon holds. A later plug() makes a new pty.
  void unplug() {
    if (!running_) return;
    unlink(link_.c_str());
    running_ = false;
    thread_.join();
    close(master_);
    close(slave_);
    master_ = slave_ = -1;
  }

  // `n` fixes at once, as fast as the pty takes them.
  void flood(int n) { flood_ = n; }

  std::atomic<bool> acks{true};
  std::atomic<int> resets_seen{0};
  std::atomic<bool> ack_once{false};  // one acknowledgement now, whatever `acks` says

 private:
  // Writes one fix completely, going on after a short write and retrying a failed one until the
  // receiver is unplugged. A number is used once, so a jump seen by a client means a fix was lost
  // on the way.
  void send_fix() {
    const std::string s = "$GPRMC," + std::to_string(next_++) + ",A,4807.038,N,01131.000,E*6A\r\n";
    for (size_t off = 0; off < s.size();) {
      ssize_t w = write(master_, s.data() + off, s.size() - off);
      if (w > 0)
        off += static_cast<size_t>(w);
      else if (!running_)
        return;
    }
  }

  void run() {
    auto due = Clock::now();
    std::string in;
    while (running_) {
      // The exchange takes the count and clears it in one step, so a flood runs once. Requests
      // from the daemon are not read until the flood has been written.
      for (int n = flood_.exchange(0); n > 0 && running_; --n) send_fix();
      if (ack_once.exchange(false)) {
        const char ack[] = "$PTVX,ACK,RESET*00\r\n";
        if (write(master_, ack, sizeof ack - 1) < 0) break;
      }
      if (Clock::now() >= due) {
        send_fix();
        // Counted from the last due time rather than from now, so fixes that fell due during a
        // flood are made up, one per pass: after a flood of one second, about ten follow quickly.
        due += std::chrono::milliseconds(100);
      }
      pollfd p{master_, POLLIN, 0};
      // The 10 ms limit is also how soon the thread notices a flood, a single acknowledgement or
      // an unplug while the daemon sends nothing.
      if (poll(&p, 1, 10) == 1 && (p.revents & POLLIN)) {
        char buf[256];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) in.append(buf, static_cast<size_t>(n));
        // A request split over two reads stays in the buffer until its rest arrives, and two
        // requests in one read count as two. The 11 is the length of "$PTVX,RESET"; what follows
        // it is left over and goes with the next match.
        for (size_t at; (at = in.find("$PTVX,RESET")) != std::string::npos;) {
          in.erase(0, at + 11);
          ++resets_seen;
          if (acks) {
            const char ack[] = "$PTVX,ACK,RESET*00\r\n";
            if (write(master_, ack, sizeof ack - 1) < 0) break;
          }
        }
      }
    }
  }

  std::string link_;
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<int> flood_{0};
  std::thread thread_;
  // Used by the receiver's thread alone and not reset by unplug(), so the numbers go on rising
  // after the receiver is plugged in again.
  int next_ = 1;
};

// A client of the daemon's socket, reading lines with a time limit.
class Client {
 public:
  // Builds an abstract address: the first byte of sun_path stays zero, and the length covers just
  // that byte and the name, since trailing zeros would count as part of the name. The name must
  // fit in the rest of sun_path. A failed connect is not a test failure here; start() relies on
  // that while it waits.
  explicit Client(const std::string& name, int rcvbuf = 0) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  void end_input() { shutdown(fd_, SHUT_WR); }

  void send(const std::string& line) {
    const std::string s = line + "\n";
    // MSG_NOSIGNAL turns a write to a daemon that has closed the connection into a failed
    // assertion instead of a SIGPIPE that ends the test program.
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // The next line, or "<timeout>" / "<closed>".
  std::string line(int timeout_ms = 3000) {
    const auto start = Clock::now();
    // One read may bring many lines; those after the first stay in the buffer for later calls and
    // are returned without touching the socket. The time limit covers the whole call, not each
    // poll, and an interrupted poll just goes round again.
    for (;;) {
      const size_t lf = in_.find('\n');
      if (lf != std::string::npos) {
        std::string l = in_.substr(0, lf);
        in_.erase(0, lf + 1);
        return l;
      }
      const long long left = timeout_ms - ms_since(start);
      if (left <= 0) return "<timeout>";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  std::string ask(const std::string& request) {
    send(request);
    return line();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

// The fix number of a "FIX $GPRMC,<n>,..." line; -1 for another line.
int fix_number(const std::string& line) {
  if (line.rfind("FIX $GPRMC,", 0) != 0) return -1;
  // The 11 skips "FIX $GPRMC," and atoi stops at the next comma, so "FIX $GPRMC,42,A" gives 42.
  // "<timeout>" and "<closed>" give -1, which fails the tests' comparisons.
  return std::atoi(line.c_str() + 11);
}

class GnssDaemonTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {GNSS_DAEMON_COMMAND};
    for (const char* a :
         {"--device", device.c_str(), "--socket", name.c_str(), "--history", history.c_str()}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must be complete by now: a later
    // insertion could move them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the earlier lines when a test starts the daemon a second time.
    posix_spawn_file_actions_addopen(&actions, 2, (dir.path + "/log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Serving once a client can connect.
    const auto t0 = Clock::now();
    // Each try is a real client that connects and leaves at once, so the daemon may still be
    // counting one when the test's own clients arrive.
    while (!Client(name).connected()) {
      ASSERT_LT(ms_since(t0), 5000) << "the daemon does not listen";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGTERM, then the exit status (-1 when it did not end within 5 s).
  int stop() {
    kill(pid, SIGTERM);
    return wait_exit(5000);
  }
  // Reaps the daemon and resets pid, so that TearDown doesn't signal a process that is gone. Death
  // by a signal gives 128 plus its number, for example 139 for SIGSEGV (11), and can't be taken
  // for a clean exit.
  int wait_exit(int timeout_ms) {
    const auto t0 = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (ms_since(t0) > timeout_ms) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void TearDown() override {
    if (pid > 0) stop();
    if (HasFailure()) {
      std::ifstream log(dir.path + "/log");
      std::cerr << "daemon log:\n" << log.rdbuf();
    }
  }

  // The first fix a fresh GET returns.
  std::string wait_fix(Client& c) {
    const auto t0 = Clock::now();
    std::string got;
    while ((got = c.ask("GET")).rfind("FIX ", 0) != 0 && ms_since(t0) < 3000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

  // The order of these members matters: the paths are built from dir and rx from device. In
  // reverse, rx is destroyed, and its link removed, before dir.
  tarvex::test::TempDir dir;
  std::string device = dir.path + "/gnss0";
  std::string history = dir.path + "/history";
  std::string name = tarvex::test::unique_name("gnssd-test");
  Receiver rx{device};
  pid_t pid = -1;
};

TEST_F(GnssDaemonTest, ServesGetSubscribeStatsAndResetsOneAtATime) {
  rx.plug();
  start();
  Client c(name);
  ASSERT_EQ(fix_number(wait_fix(c)) > 0, true);

  Client sub(name);
  ASSERT_EQ(sub.ask("SUBSCRIBE"), "OK");
  int last = fix_number(sub.line());
  ASSERT_GT(last, 0);
  for (int i = 0; i < 10; ++i) {
    const int n = fix_number(sub.line(1000));
    ASSERT_EQ(n, last + 1) << "every fix, in order";
    last = n;
  }

  EXPECT_EQ(c.ask("RESET"), "OK reset");
  // Two resets from two clients: one at a time, both answered.
  Client other(name);
  // Both requests are sent before either reply is read, so that they can overlap in the daemon.
  c.send("RESET");
  other.send("RESET");
  EXPECT_EQ(c.line(), "OK reset");
  EXPECT_EQ(other.line(), "OK reset");
  EXPECT_EQ(rx.resets_seen, 3);

  rx.acks = false;
  const auto t0 = Clock::now();
  EXPECT_EQ(c.ask("RESET"), "ERR timeout");
  EXPECT_GE(ms_since(t0), 1900);
  EXPECT_LT(ms_since(t0), 3000);

  const std::string stats = c.ask("STATS");
  // Three, not four: the reset that timed out is not counted. The space after the number keeps
  // "resets=3" from matching 30 or more.
  EXPECT_NE(stats.find("resets=3 "), std::string::npos) << stats;
  EXPECT_NE(stats.find("subscribers=1 "), std::string::npos) << stats;
  EXPECT_NE(stats.find("device=up"), std::string::npos) << stats;
  EXPECT_EQ(c.ask("BOGUS"), "ERR unknown request");
  EXPECT_EQ(stop(), 0);

  std::ifstream h(history);
  int lines = 0;
  for (std::string l; std::getline(h, l);) lines += l.rfind("$GPRMC,", 0) == 0;
  EXPECT_GE(lines, last) << "every fix up to the last one seen is in the history";
}

TEST_F(GnssDaemonTest, StalledSubscriberIsDroppedWhileTheOthersGetEveryFix) {
  if (tarvex::test::under_valgrind())
    GTEST_SKIP() << "under valgrind the polite subscriber (this program) reads too slowly for "
                    "the daemon's bound and is dropped as a stalled one";
  rx.plug();
  start();
  Client stalled(name, 4096);
  ASSERT_EQ(stalled.ask("SUBSCRIBE"), "OK");  // and never reads again
  Client sub(name);
  ASSERT_EQ(sub.ask("SUBSCRIBE"), "OK");
  int last = fix_number(sub.line());
  ASSERT_GT(last, 0);

  rx.flood(20000);  // about 1.2 MB of fixes at the pty's pace
  // A connection of its own, because on a subscriber's the next line could be a fix instead of the
  // answer.
  Client asker(name);
  int max_get_ms = 0;
  const auto t0 = Clock::now();
  // The bounds leave room for a test machine busy with other tests.
  while (ms_since(t0) < 10000) {
    for (int i = 0; i < 200; ++i) {
      const int n = fix_number(sub.line(2000));
      ASSERT_EQ(n, last + 1) << "every fix, in order";
      last = n;
    }
    const auto g = Clock::now();
    ASSERT_EQ(asker.ask("GET").rfind("FIX ", 0), 0u);
    max_get_ms = std::max<int>(max_get_ms, static_cast<int>(ms_since(g)));
    if (last > 20000) break;
  }
  EXPECT_GT(last, 20000) << "the reading subscriber kept up with the flood";
  EXPECT_LT(max_get_ms, 1000) << "a GET waited for the loop";
  const std::string stats = asker.ask("STATS");
  EXPECT_NE(stats.find("dropped=1 "), std::string::npos) << stats;
  EXPECT_NE(stats.find("subscribers=1 "), std::string::npos) << stats;
  EXPECT_EQ(stop(), 0);
}

TEST_F(GnssDaemonTest, StalledSubscribersDroppedInARun_CostOneLogLine) {
  rx.plug();
  start();
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<Client>(name, 4096));
    ASSERT_EQ(stalled.back()->ask("SUBSCRIBE"), "OK");  // and never reads again
  }
  rx.flood(20000);
  Client asker(name);
  const auto t0 = Clock::now();
  std::string stats;
  while ((stats = asker.ask("STATS")).find("dropped=10 ") == std::string::npos) {
    ASSERT_LT(ms_since(t0), 10000) << stats;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  rx.unplug();  // the rest of the flood is not written to a daemon that stopped
  EXPECT_EQ(stop(), 0);
  std::ifstream log(dir.path + "/log");
  int lines = 0;
  for (std::string l; std::getline(log, l);) lines += l.find(" dropped ") != std::string::npos;
  EXPECT_EQ(lines, 1) << "the first drop of a run is logged, the rest within the minute are not";
}

TEST_F(GnssDaemonTest, StormOfSigterms_StopsCleanlyWithOneLine) {
  rx.plug();
  start();
  // A child that has ended but is not yet reaped still accepts signals, so pid stays valid
  // throughout the loop and can't belong to another process before wait_exit() collects it.
  for (int i = 0; i < 2000 && kill(pid, SIGTERM) == 0; ++i) {
  }
  EXPECT_EQ(wait_exit(5000), 0);
  std::ifstream log(dir.path + "/log");
  int lines = 0;
  for (std::string l; std::getline(log, l);) lines += l.find(": stopping") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

TEST_F(GnssDaemonTest, UnpluggedReceiver_FailsTheResetAtOnceAndIsFoundAgain) {
  rx.plug();
  start();
  Client c(name);
  ASSERT_GT(fix_number(wait_fix(c)), 0);

  rx.acks = false;
  c.send("RESET");
  // Gives the reset time to reach the receiver, yet stays far below the 2 s timeout, so "ERR
  // device gone" can come only from the unplugging.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = Clock::now();
  rx.unplug();
  EXPECT_EQ(c.line(), "ERR device gone");
  EXPECT_LT(ms_since(t0), 1000) << "failed when the device went, not at the timeout";
  EXPECT_NE(c.ask("STATS").find("device=down"), std::string::npos);
  EXPECT_EQ(fix_number(c.ask("GET")) > 0, true) << "the last fix is still served";
  EXPECT_EQ(c.ask("RESET"), "ERR device gone") << "no device: declined at once";

  rx.acks = true;
  rx.plug();
  const auto t1 = Clock::now();
  while (c.ask("STATS").find("device=up") == std::string::npos) {
    ASSERT_LT(ms_since(t1), 2000) << "the receiver was not found again";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(c.ask("RESET"), "OK reset");
  EXPECT_EQ(stop(), 0);
}

TEST_F(GnssDaemonTest, AcknowledgementWaitingWhenTheTimeoutFires_AfterAStall_Wins) {
  rx.plug();
  start();
  Client c(name);
  ASSERT_GT(fix_number(wait_fix(c)), 0);

  // The reset is on the wire; the daemon stops (a debugger, a frozen cgroup)
  // and the acknowledgement arrives while it is stopped. When it goes on, the
  // timeout and the acknowledgement are due in the same pass.
  rx.acks = false;
  c.send("RESET");
  const auto t0 = Clock::now();
  while (rx.resets_seen == 0) {
    ASSERT_LT(ms_since(t0), 2000) << "the reset was not sent";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  rx.ack_once = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the 2 s timeout
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(c.line(), "OK reset");
  EXPECT_EQ(stop(), 0);
}

TEST_F(GnssDaemonTest, ResetsOfClientsThatLeftBeforeTheirTurn_AreNeverSent) {
  rx.plug();
  start();
  Client a(name);
  ASSERT_GT(fix_number(wait_fix(a)), 0);
  rx.acks = false;
  a.send("RESET");  // on the wire, unanswered for 2 s
  for (int i = 0; i < 5; ++i) {
    Client gone(name);
    gone.send("RESET");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // queued behind a's, then gone
  }
  Client c(name);
  c.send("RESET");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // About 300 ms after a's request: the receiver has already passed over that one unanswered, so
  // it still times out at 2 s, while c's, sent after it, gets its acknowledgement.
  rx.acks = true;
  EXPECT_EQ(a.line(), "ERR timeout");
  EXPECT_EQ(c.line(), "OK reset");
  EXPECT_EQ(rx.resets_seen, 2) << "only the resets someone waited for reached the receiver";
  EXPECT_EQ(stop(), 0);
}

TEST_F(GnssDaemonTest, SubscriberThatEndedItsInput_StillGetsEveryFix) {
  rx.plug();
  start();
  Client sub(name);
  sub.send("SUBSCRIBE");
  sub.end_input();  // as printf 'SUBSCRIBE\n' | socat ... does
  ASSERT_EQ(sub.line(), "OK");
  int last = fix_number(sub.line());
  ASSERT_GT(last, 0);
  for (int i = 0; i < 5; ++i) {
    const int n = fix_number(sub.line(1000));
    ASSERT_EQ(n, last + 1);
    last = n;
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(GnssDaemonTest, ClientLimitAndUidCheckRefuseClients) {
  rx.plug();
  start({"--max-clients", "2"});
  Client a(name);
  // The start-up probe's place is free once the daemon has seen it go.
  const auto t0 = Clock::now();
  while (a.ask("STATS").find(" clients=1 ") == std::string::npos) {
    ASSERT_LT(ms_since(t0), 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Client b(name);
  // The answer proves that the daemon has accepted b, so both places are taken before the third
  // client connects.
  ASSERT_EQ(b.ask("STATS").rfind("STATS ", 0), 0u);
  Client third(name);
  EXPECT_EQ(third.line(), "ERR busy");
  EXPECT_EQ(stop(), 0);

  // The probe in start() still succeeds, because the kernel completes a connect to a listening
  // socket before the daemon accepts it and checks the user.
  start({"--uid", std::to_string(getuid() + 1)});
  Client stranger(name);
  EXPECT_EQ(stranger.line(), "<closed>") << "a client of another user gets nothing";
}

TEST_F(GnssDaemonTest, SighupReopensTheHistoryAndSigtermStopsCleanly) {
  rx.plug();
  start();
  Client c(name);
  ASSERT_GT(fix_number(wait_fix(c)), 0);
  // The work queue writes the history off the loop: the file may come a
  // little after the first fix.
  const auto written = Clock::now();
  while (access(history.c_str(), F_OK) != 0) {
    ASSERT_LT(ms_since(written), 2000) << "no history file";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An open descriptor follows the renamed file, so a file under the old name appears only if the
  // daemon opens the path again.
  ASSERT_EQ(rename(history.c_str(), (history + ".1").c_str()), 0);  // a log rotation
  kill(pid, SIGHUP);
  const auto t0 = Clock::now();
  while (access(history.c_str(), F_OK) != 0) {
    ASSERT_LT(ms_since(t0), 2000) << "no new history file after SIGHUP";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Client sub(name);
  ASSERT_EQ(sub.ask("SUBSCRIBE"), "OK");
  const auto t1 = Clock::now();
  EXPECT_EQ(stop(), 0);
  EXPECT_LT(ms_since(t1), 1000);
  std::string last;
  // Fixes sent before the shutdown can still be read after the daemon has exited; they are skipped
  // to reach the end of the stream.
  while ((last = sub.line()).rfind("FIX ", 0) == 0) {
  }
  EXPECT_EQ(last, "<closed>") << "clients are closed at shutdown";
}

}  // namespace
