// SPDX-License-Identifier: Apache-2.0
// The example daemons against hostile peers, from outside: real processes on
// real sockets and a pseudo-terminal standing in for the device. Each peer
// action has a bound on what it may cost the daemon: its log lines (counted
// on the daemon's standard error), its CPU time, the pace of everything else.
// A daemon that takes its signals through SignalEvents exits 0 however many
// SIGTERMs arrive, and a reply that came in time wins over a timeout that a
// stall made due in the same pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tarvex/local_socket.h>
#include <tarvex/tty.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fds.h"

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
  // Lines of the log so far that contain `what` (all of them for "").
  size_t lines_with(const std::string& what) {
    std::istringstream in(log());
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(what) != std::string::npos) ++count;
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
      EXPECT_EQ(daemon.terminate_under_a_stream_of_sigterms(), 0) << daemon.log();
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

}  // namespace
