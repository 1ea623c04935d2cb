// SPDX-License-Identifier: Apache-2.0
// The example daemons against hostile peers, from outside: real processes on
// real sockets and a pseudo-terminal standing in for the device. Each peer
// action has a bound on what it may cost the daemon: its log lines (counted
// on the daemon's standard error), its CPU time, the pace of everything else.
// A daemon that takes its signals through SignalEvents exits 0 however many
// SIGTERMs arrive, and a reply that came in time wins over a timeout that a
// stall made due in the same pass.
#include <tarvex/line_connection.h>
#include <tarvex/local_socket.h>
#include <tarvex/multiplexer.h>
#include <tarvex/tty.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"

namespace {

using tarvex::test::unique_name;
using tarvex::test::wait_for;

// Long enough for a loaded machine or an emulator; only a broken daemon waits
// it out.
constexpr int kReplyTimeoutMs = 15000;

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// A daemon run as its own process: standard output to /dev/null, standard
// error into a pipe that the test reads, so that its log lines are counted.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const std::string& socket_name)
      : socket_name_(socket_name) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(&a[0]);
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }

  // A connected client, or -1 when the daemon did not listen in time.
  int connect_client(int timeout_ms = kReplyTimeoutMs) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
      int fd = connect_local_abstract_socket(socket_name_.c_str(), SOCK_STREAM);
      if (fd >= 0 || now_ms() >= deadline) return fd;
      usleep(10 * 1000);
    }
  }

  // Everything the daemon wrote to standard error so far.
  const std::string& log() {
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0) log_.append(chunk, static_cast<size_t>(n));
    return log_;
  }
  // Lines of the log so far that contain `what` (all of them for ""). Empty
  // lines are no log lines: the system's liblog on a host ends each line it
  // prints with a newline of its own after the line's.
  size_t lines_with(const std::string& what) {
    std::istringstream in(log());
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.find(what) != std::string::npos) ++count;
    }
    return count;
  }

  // The count of log lines once the daemon's start-up lines have all come
  // (no new line for 200 ms, 3 s at most): under an emulator they may still
  // be on their way when the first client is served.
  size_t settled_lines() {
    size_t count = lines_with("");
    for (int quiet = 0, waited = 0; quiet < 4 && waited < 60; ++waited) {
      usleep(50 * 1000);
      size_t now = lines_with("");
      quiet = now == count ? quiet + 1 : 0;
      count = now;
    }
    return count;
  }

  // Sends SIGTERM every 20 us until the daemon ends; its exit status, or
  // 128 + the signal that ended it (-1: it did not end in time).
  int terminate_under_a_stream_of_sigterms() {
    int status = 0;
    long long deadline = now_ms() + kReplyTimeoutMs;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && now_ms() < deadline) {
      kill(pid_, SIGTERM);
      usleep(20);
    }
    if (done != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // CPU time (user + system) the daemon has used so far, in milliseconds.
  long long cpu_ms() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) {
        stime = std::stoll(field);
        break;
      }
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
  }

 private:
  std::string socket_name_;
  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
};

// Reads one line from `fd`; empty when none came in time.
std::string read_line(int fd, std::string& pending, int timeout_ms = kReplyTimeoutMs) {
  long long deadline = now_ms() + timeout_ms;
  while (pending.find('\n') == std::string::npos) {
    int left = static_cast<int>(deadline - now_ms());
    if (left <= 0 || (wait_for(fd, POLLIN, left) & (POLLIN | POLLHUP)) == 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    pending.append(buf, static_cast<size_t>(n));
  }
  size_t nl = pending.find('\n');
  std::string line = pending.substr(0, nl);
  pending.erase(0, nl + 1);
  return line;
}

bool send_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ask(int fd, const std::string& request) {
  std::string pending;
  if (!send_all(fd, request + "\n")) return "";
  return read_line(fd, pending);
}

std::vector<std::string> serve_daemon_command(const std::string& name) {
  return {SERVE_DAEMON_COMMAND, name};
}

std::vector<std::string> bridge_command(const std::string& name,
                                        std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {SERIAL_BRIDGE_COMMAND, "--socket", name};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// A pseudo-terminal that the test drives as the device: the daemon opens the
// slave's path, the test reads requests from the master and answers them.
class FakeDevice {
 public:
  FakeDevice() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      return;
    }
    path_ = name;
    // Held open here so that the line stays up, and raw: no echo.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ >= 0 && set_up_tty(slave_) != 0) {
      ::close(slave_);
      slave_ = -1;
    }
  }
  ~FakeDevice() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  bool ok() const { return slave_ >= 0; }
  const std::string& path() const { return path_; }
  // The next request line the daemon wrote: "<tag> <request>".
  std::string next_request() { return read_line(master_, pending_); }
  bool answer(const std::string& line) { return ::write(master_, line.data(), line.size()) > 0; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::string pending_;
};

TEST(HostilePeerTest, StalledDaemon_TheDeviceReplyThatCameInTimeWinsOverTheTimeout) {
  FakeDevice device;
  ASSERT_TRUE(device.ok()) << strerror(errno);
  std::string name = unique_name("bridge_stall");
  Daemon daemon(bridge_command(name, {"--device", device.path(), "--timeout", "300"}), name);
  int client = daemon.connect_client();
  ASSERT_GE(client, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string pending;
    ASSERT_TRUE(send_all(client, "PING\n"));
    std::string request = device.next_request();
    ASSERT_NE(request.find(" PING"), std::string::npos) << request;
    std::string tag = request.substr(0, request.find(' '));
    // The daemon stops (SIGSTOP: a debugger, a frozen cgroup, a suspend) just
    // after sending; the device answers at once, and the daemon comes back
    // well past the request's timeout, with the reply and the timeout both
    // due in its next pass.
    ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
    usleep(50 * 1000);
    ASSERT_TRUE(device.answer(tag + " OK PONG\n"));
    usleep(600 * 1000);
    ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
    EXPECT_EQ(read_line(client, pending), "OK PONG");
  }
  EXPECT_EQ(daemon.lines_with("timeout"), 0u) << daemon.log();
  EXPECT_EQ(daemon.lines_with("dropping device reply"), 0u) << daemon.log();
  ::close(client);
}

TEST(HostilePeerTest, DeviceThatChatters_CostsTheBridgeABoundedNumberOfLogLines) {
  // A device (or what sits on its line) that sends lines nobody asked for and
  // answers again and again to a request already answered.
  FakeDevice device;
  ASSERT_TRUE(device.ok()) << strerror(errno);
  std::string name = unique_name("bridge_chatter");
  Daemon daemon(bridge_command(name, {"--device", device.path(), "--rate-period", "600000"}), name);
  int client = daemon.connect_client();
  ASSERT_GE(client, 0);
  std::string pending;
  ASSERT_TRUE(send_all(client, "PING\n"));
  std::string request = device.next_request();
  std::string tag = request.substr(0, request.find(' '));
  ASSERT_TRUE(device.answer(tag + " OK PONG\n"));
  ASSERT_EQ(read_line(client, pending), "OK PONG");
  size_t lines_before = daemon.lines_with("");
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(device.answer("hello from the line " + std::to_string(i) + "\n"));
    ASSERT_TRUE(device.answer(tag + " OK PONG again\n"));
  }
  // Still served, and the chatter cost one line of each kind.
  ASSERT_TRUE(send_all(client, "PING\n"));
  request = device.next_request();
  tag = request.substr(0, request.find(' '));
  ASSERT_TRUE(device.answer(tag + " OK PONG\n"));
  EXPECT_EQ(read_line(client, pending), "OK PONG");
  EXPECT_LE(daemon.lines_with("") - lines_before, 2u) << daemon.log();
  EXPECT_EQ(daemon.lines_with("device says"), 1u) << daemon.log();
  EXPECT_EQ(daemon.lines_with("dropping device reply"), 1u) << daemon.log();
  ::close(client);
}

TEST(HostilePeerTest, StreamOfSigterms_EachDaemonEndsItsOrderlyExitWithStatus0) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string name;
  };
  std::string serve_name = unique_name("serve_term");
  std::string bridge_name = unique_name("bridge_term");
  const Case cases[] = {
      {"serve_daemon", serve_daemon_command(serve_name), serve_name},
      {"serial_bridge", bridge_command(bridge_name), bridge_name},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(c.what) + " round " + std::to_string(round));
      Daemon daemon(c.argv, c.name);
      int client = daemon.connect_client();
      ASSERT_GE(client, 0);
      // Served before the stream begins: the daemon is fully up.
      EXPECT_FALSE(ask(client, "PING").empty());
      // The bridge's simulated device lives in a folder of its own, which
      // its orderly exit removes.
      std::string log = daemon.log();
      std::string folder;
      size_t up = log.find("line up: ");
      if (up != std::string::npos) {
        size_t start = up + strlen("line up: ");
        folder = log.substr(start, log.find('/', log.find("/tmp/", start) + 5) - start);
      }
      EXPECT_EQ(daemon.terminate_under_a_stream_of_sigterms(), 0) << daemon.log();
      EXPECT_LE(daemon.lines_with("stopping"), 1u) << "one line for the whole stream";
      if (std::string(c.what) == "serial_bridge") {
        ASSERT_FALSE(folder.empty()) << log;
        EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder << " left behind";
      }
      ::close(client);
    }
  }
}

TEST(HostilePeerTest, SumOutOfRange_IsAnAnswerNotUndefinedBehaviour) {
  std::string name = unique_name("serve_sum");
  Daemon daemon(serve_daemon_command(name), name);
  int client = daemon.connect_client();
  ASSERT_GE(client, 0);
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {"SUM 1 2 3", "OK 6"},
      {"SUM 9223372036854775807 1", "ERROR out of range"},
      {"SUM -9223372036854775808 -1", "ERROR out of range"},
      {"SUM 99999999999999999999", "ERROR out of range"},
      {"SUM 9223372036854775807 -1 1", "OK 9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(client, c.request), c.reply);
  }
  ::close(client);
  EXPECT_EQ(daemon.terminate_under_a_stream_of_sigterms(), 0);
}

// ---------------------------------------------------------------- the model
//
// Each hostile action below is run against both example daemons; the bound
// is on the daemon's log lines for the whole action (first of a run, then at
// most one a minute per kind of line), and the daemon must still serve a
// polite client at its usual pace during and after it.

// The daemons under attack, each with the command that starts it.
struct Target {
  const char* what;
  std::vector<std::string> (*command)(const std::string& name);
};

std::vector<std::string> serve_daemon_target(const std::string& name) {
  return serve_daemon_command(name);
}
std::vector<std::string> bridge_target(const std::string& name) {
  // No statistics lines during a test: only what the peers cause is logged;
  // and a request timeout that a loaded machine does not reach.
  return bridge_command(name,
                        {"--reply-delay", "0", "--rate-period", "600000", "--timeout", "10000"});
}

const Target kTargets[] = {
    {"serve_daemon", serve_daemon_target},
    {"serial_bridge", bridge_target},
};

// A hostile peer that connects and closes in a tight loop on its own thread.
class ConnectFlood {
 public:
  ConnectFlood(const std::string& name, int ms) : name_(name), ms_(ms) {
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectFlood() { thread_.join(); }
  int connects() {
    thread_.join();
    thread_ = std::thread([] {});
    return connects_;
  }

 private:
  void run() {
    long long end = now_ms() + ms_;
    while (now_ms() < end) {
      int fd = connect_local_abstract_socket(name_.c_str(), SOCK_STREAM);
      if (fd >= 0) {
        ++connects_;
        ::close(fd);
      }
    }
  }
  std::string name_;
  int ms_;
  int connects_ = 0;
  std::thread thread_;
};

TEST(HostilePeerModelTest, ConnectAndCloseFlood_CostsABoundedNumberOfLogLines) {
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.what);
    std::string name = unique_name("flood");
    Daemon daemon(t.command(name), name);
    int polite = daemon.connect_client();
    ASSERT_GE(polite, 0);
    ASSERT_FALSE(ask(polite, "PING").empty());
    size_t lines_before = daemon.lines_with("");
    size_t server_lines_before = daemon.lines_with("LocalServer:");
    long long cpu_before = daemon.cpu_ms();
    ConnectFlood flood(name, 1000);
    int connects = flood.connects();
    EXPECT_GT(connects, 100);
    // Each connect costs the daemon a bounded amount of CPU: an accept, the
    // peer check, a handler made and destroyed, tens of microseconds here.
    // The bound leaves room for an emulator and catches a cost that grows
    // with the number of clients the flood leaves behind.
    ASSERT_TRUE(ask(polite, "PING").size() > 0);
    double cpu_per_connect_us =
        1000.0 * static_cast<double>(daemon.cpu_ms() - cpu_before) / connects;
    std::printf("%s: %d connects, %.1f us of CPU each\n", t.what, connects, cpu_per_connect_us);
    EXPECT_LE(cpu_per_connect_us, 2000.0);
    // Served after the flood, and the flood cost at most one line of each
    // kind a client's coming and going can cause (connected, ended). The
    // flood can fill serve_daemon's 64 places faster than it sees the ends;
    // LocalServer's lines for the clients it refuses then are bounded in
    // RefusedClients_CostABoundedNumberOfLogLines.
    EXPECT_FALSE(ask(polite, "PING").empty());
    size_t server_lines = daemon.lines_with("LocalServer:") - server_lines_before;
    EXPECT_LE(daemon.lines_with("") - lines_before - server_lines, 2u) << connects << " connects\n"
                                                                       << daemon.log();
    ::close(polite);
  }
}

TEST(HostilePeerModelTest, ConnectAndCloseFlood_DoesNotStopThePoliteClientsService) {
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.what);
    std::string name = unique_name("flood_pace");
    Daemon daemon(t.command(name), name);
    int polite = daemon.connect_client();
    ASSERT_GE(polite, 0);
    ConnectFlood flood(name, 1000);
    // A polite client's requests keep being answered while the flood lasts:
    // at least 30 round trips in its second. A loop the flood holds shows as
    // one round trip that takes most of the second; the bound on the slowest
    // leaves room for a test machine that is running other tests at once.
    int answered = 0;
    long long slowest = 0;
    long long end = now_ms() + 1000;
    while (now_ms() < end) {
      long long start = now_ms();
      if (ask(polite, "PING").empty()) break;
      ++answered;
      slowest = std::max(slowest, now_ms() - start);
    }
    flood.connects();
    EXPECT_GE(answered, 30);
    EXPECT_LE(slowest, 300);
    ::close(polite);
  }
}

TEST(HostilePeerModelTest, ClientsThatReset_CostABoundedNumberOfLogLines) {
  // Each client sends a request and closes once the reply has arrived, without
  // reading it: the daemon's next read of that client fails with ECONNRESET.
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.what);
    std::string name = unique_name("reset");
    Daemon daemon(t.command(name), name);
    int polite = daemon.connect_client();
    ASSERT_GE(polite, 0);
    ASSERT_FALSE(ask(polite, "PING").empty());
    size_t lines_before = daemon.lines_with("");
    for (int i = 0; i < 200; ++i) {
      int fd = connect_local_abstract_socket(name.c_str(), SOCK_STREAM);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, "PING\n"));
      EXPECT_NE(wait_for(fd, POLLIN, kReplyTimeoutMs) & POLLIN, 0);
      ::close(fd);
    }
    EXPECT_FALSE(ask(polite, "PING").empty());
    // One line of each kind at most: connected, ended.
    EXPECT_LE(daemon.lines_with("") - lines_before, 2u) << daemon.log();
    EXPECT_GE(daemon.lines_with("reset"), 1u) << "the first reset is logged\n" << daemon.log();
    ::close(polite);
  }
}

TEST(HostilePeerModelTest, RefusedClients_CostABoundedNumberOfLogLines) {
  struct Case {
    const char* what;
    std::vector<std::string> (*command)(const std::string& name);
    int held;  // clients kept open first, up to the daemon's limit
  };
  const Case cases[] = {
      // The bridge allows only uid 1 here: every client of this test is refused
      // by the peer check.
      {"serial_bridge, refused by uid",
       [](const std::string& name) {
         return bridge_command(name, {"--allow-uid", "1"});
       },
       0},
      // serve_daemon serves 64 clients at most.
      {"serve_daemon, beyond the client limit", serve_daemon_target, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("refused");
    Daemon daemon(c.command(name), name);
    std::vector<int> held;
    for (int i = 0; i < c.held; ++i) {
      int fd = daemon.connect_client();
      ASSERT_GE(fd, 0);
      ASSERT_FALSE(ask(fd, "PING").empty());
      held.push_back(fd);
    }
    int first = daemon.connect_client();  // waits for the daemon to listen
    ASSERT_GE(first, 0);
    ::close(first);
    size_t lines_before = daemon.settled_lines();
    for (int i = 0; i < 200; ++i) {
      int fd = connect_local_abstract_socket(name.c_str(), SOCK_STREAM);
      ASSERT_GE(fd, 0);
      // Refused: closed by the daemon, with or without a line.
      std::string pending;
      read_line(fd, pending, 2000);
      ::close(fd);
    }
    usleep(100 * 1000);
    EXPECT_LE(daemon.lines_with("") - lines_before, 2u) << daemon.log();
    for (int fd : held) ::close(fd);
  }
}

TEST(HostilePeerModelTest, OverLongLines_CostABoundedNumberOfLogLinesAndTheClientIsStillServed) {
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.what);
    std::string name = unique_name("long");
    Daemon daemon(t.command(name), name);
    int client = daemon.connect_client();
    ASSERT_GE(client, 0);
    ASSERT_FALSE(ask(client, "PING").empty());
    size_t lines_before = daemon.lines_with("");
    // 2000 lines far above either daemon's longest line, then a request.
    const std::string line(4000, 'L');
    std::thread hostile([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!send_all(client, line + "\n")) break;
      }
    });
    // Whatever the daemon answers to them is read and thrown away.
    std::string pending;
    while (!read_line(client, pending, 500).empty()) {
    }
    hostile.join();
    while (!read_line(client, pending, 200).empty()) {
    }
    EXPECT_FALSE(ask(client, "PING").empty());
    EXPECT_LE(daemon.lines_with("") - lines_before, 2u) << daemon.log();
    ::close(client);
  }
}

TEST(HostilePeerModelTest, SignalsDuringLargeReplies_LoseNoReplyAndCostNoLogLineOfTheirOwn) {
  // Signals the daemons take through SignalEvents and serve without stopping
  // (serve_daemon: SIGHUP, nothing to reload; the bridge: SIGCHLD), sent
  // every 50 us while a client pipelines 20000 requests and reads slowly.
  struct Case {
    const Target* target;
    int signo;
  };
  const Case cases[] = {{&kTargets[0], SIGHUP}, {&kTargets[1], SIGCHLD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target->what);
    std::string name = unique_name("signals");
    Daemon daemon(c.target->command(name), name);
    int client = daemon.connect_client();
    ASSERT_GE(client, 0);
    std::string first = ask(client, "PING");
    ASSERT_FALSE(first.empty());
    size_t lines_before = daemon.lines_with("");
    constexpr int kRequests = 20000;
    std::atomic<bool> done{false};
    std::thread sender([&] {
      std::string batch;
      for (int i = 0; i < 100; ++i) batch += "PING\n";
      for (int i = 0; i < kRequests / 100; ++i) {
        if (!send_all(client, batch)) break;
      }
    });
    std::thread signaller([&] {
      while (!done) {
        kill(daemon.pid(), c.signo);
        usleep(50);
      }
    });
    int replies = 0;
    std::string pending;
    for (; replies < kRequests; ++replies) {
      std::string line = read_line(client, pending);
      if (line != first) break;
      if (replies % 1000 == 0) usleep(10 * 1000);  // a slow reader
    }
    done = true;
    signaller.join();
    sender.join();
    EXPECT_EQ(replies, kRequests);
    // At most the bridge's lines about a client that reads slowly and
    // catches up again, one of each.
    EXPECT_LE(daemon.lines_with("") - lines_before, 2u) << daemon.log();
    ::close(client);
    EXPECT_EQ(daemon.terminate_under_a_stream_of_sigterms(), 0);
  }
}

// A connection that serves each request in a transaction of its own, ended
// from the loop: requests that a client pipelined wait in the connection's
// buffer meanwhile. One timer callback ends them one after the other, as
// long as the next line starts another, and nothing is answered, so that
// what is measured is the connection's own work per request rather than a
// loop pass or a write.
class OneAtATime : public LineConnection {
 public:
  OneAtATime(int fd, Multiplexer* loop, unsigned long size, size_t expected)
      : LineConnection(fd, loop, size, 64, 1 << 20, 1 << 18), expected_(expected) {}
  bool on_request(const uint8_t*, size_t) override {
    if (++served == expected_) multiplexer->running = false;
    again_ = true;
    if (!finishing_) multiplexer->timers.create_timer(0, finish, this);
    return true;
  }
  void on_disconnect(int) override { multiplexer->running = false; }
  static void finish(void* p) {
    auto* self = static_cast<OneAtATime*>(p);
    self->finishing_ = true;
    do {
      self->again_ = false;
      self->trans_finished();
    } while (self->again_ && self->fd >= 0 && self->multiplexer->running);
    self->finishing_ = false;
  }
  size_t served = 0;

 private:
  size_t expected_;
  bool again_ = false;
  bool finishing_ = false;
};

// CPU time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The loop's CPU time for `requests` two-byte requests pipelined into a
// connection with a buffer of `size` bytes; -1 when they were not all served.
double pipelined_cost_ms(unsigned long size, size_t requests) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  // As much as the socket holds waits at once: a read takes what the
  // connection's buffer has room for.
  int most = 1 << 30;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &most, sizeof most);
  Multiplexer loop;
  auto* conn = new OneAtATime(sv[0], &loop, size, requests);
  conn->start();
  std::thread peer([&] {
    std::string all;
    for (size_t i = 0; i < requests; ++i) all += "P\n";
    send_all(sv[1], all);
  });
  usleep(50 * 1000);  // the socket fills before the loop's first read
  loop.timers.create_timer(
      kReplyTimeoutMs, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
  double start = thread_cpu_ms();
  loop.run();
  double cost = thread_cpu_ms() - start;
  size_t served = conn->served;
  loop.timers.clear();
  delete conn;  // the peer's blocked send, if any, ends with EPIPE
  peer.join();
  ::close(sv[1]);
  return served == requests ? cost : -1;
}

TEST(HostilePeerModelTest, PipelinedRequests_CostTheSamePerRequestWhateverTheBufferSize) {
  constexpr size_t kRequests = 262144;  // 512 KiB of pipelined requests
  double small = pipelined_cost_ms(4096, kRequests);
  double large = pipelined_cost_ms(1 << 20, kRequests);
  ASSERT_GE(small, 0);
  ASSERT_GE(large, 0);
  std::printf("CPU for %zu pipelined requests: %.1f ms through 4 KiB, %.1f ms through 1 MiB\n",
              kRequests, small, large);
  EXPECT_LE(large, 3 * small + 50);
}

// Answers each request with a large reply at once.
class LargeReplies : public LineConnection {
 public:
  LargeReplies(int fd, Multiplexer* loop)
      : LineConnection(fd, loop, 4096, 256, 256 * 1024, 64 * 1024), reply_(4095, 'r') {
    reply_ += '\n';
  }
  bool on_request(const uint8_t*, size_t) override {
    reply(reply_.data(), reply_.size());
    return false;
  }
  void on_disconnect(int err) override {
    ended = err;
    multiplexer->running = false;
  }
  int ended = -1;

 private:
  std::string reply_;
};

void on_signal(int) {}

TEST(HostilePeerModelTest, SignalsWithAndWithoutRestartDuringQueuedWrites_LoseNoReplyAndNoLine) {
  // The loop's thread takes SIGALRM every 5 ms through a handler
  // installed with or without SA_RESTART, while a slow client pipelines 2000
  // requests whose 4 KiB replies queue up for it.
  for (int flags : {0, SA_RESTART}) {
    SCOPED_TRACE(flags == 0 ? "without SA_RESTART" : "with SA_RESTART");
    struct sigaction action = {};
    action.sa_handler = on_signal;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    struct sigaction old_action;
    ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Multiplexer loop;
    auto* conn = new LargeReplies(sv[0], &loop);
    conn->start();
    constexpr int kRequests = 2000;
    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask);  // the client's thread takes none
    size_t received = 0;
    bool intact = true;
    std::thread client([&] {
      std::string requests;
      for (int i = 0; i < kRequests; ++i) requests += "GET\n";
      send_all(sv[1], requests);
      std::string pending;
      for (int i = 0; i < kRequests; ++i) {
        std::string line = read_line(sv[1], pending);
        if (line.size() != 4095) intact = false;
        if (line.empty()) break;
        ++received;
        if (i % 50 == 0) usleep(1000);  // a slow reader
      }
      ::shutdown(sv[1], SHUT_WR);
    });
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Every 5 ms: often enough to land in many waits, rarely enough for
    // valgrind, whose signal delivery is slow, to make progress between two.
    itimerval every_5ms = {{0, 5000}, {0, 5000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);
    tarvex::test::LogCapture log;
    loop.timers.create_timer(
        kReplyTimeoutMs, [](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
    loop.run();
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    client.join();
    loop.timers.clear();
    EXPECT_EQ(conn->ended, 0) << "the client's end after every reply";
    delete conn;
    ::close(sv[1]);
    sigaction(SIGALRM, &old_action, nullptr);
    EXPECT_EQ(received, static_cast<size_t>(kRequests));
    EXPECT_TRUE(intact);
    EXPECT_TRUE(log.lines().empty()) << log.texts().front();
  }
}

}  // namespace
