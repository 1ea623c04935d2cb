// SPDX-License-Identifier: Apache-2.0
// The demo daemon started as init starts a service with a `socket` line: the
// parent binds the socket at <socket folder>/<name> (listening only for a type
// ending in "+listen"), leaves it inheritable, names its descriptor in
// ANDROID_SOCKET_<name> and execs the daemon; a client then connects to that
// path and is served. The socket folder is the test's own, named to the test
// build of the daemon in TARVEX_TEST_INIT_SOCKET_DIR. Without the variable, or
// with a socket bound anywhere else, the daemon serves on its own abstract
// socket.
#include <tarvex/local_socket.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"

namespace {

using tarvex::test::TempDir;
using tarvex::test::unique_name;
using tarvex::test::wait_for;

// Long enough for a loaded machine or an emulator; only a broken daemon waits
// it out.
constexpr int kReplyTimeoutMs = 15000;

// What init does for `socket <name> stream ...` (and, with `listen`, for
// `stream+listen`): a Unix socket bound at `path` that the service inherits
// (no close-on-exec); init listens on it only for the "+listen" form.
int init_style_socket(const std::string& path, int type, bool listen_too) {
  int s = socket(AF_UNIX, type, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen_too && listen(s, 8) != 0)) {
    close(s);
    return -1;
  }
  return s;
}

int connect_path(const std::string& path, int type = SOCK_STREAM) {
  int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Sends one request and reads one reply line; empty when none came in time.
std::string ask(int fd, const std::string& line) {
  std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "";
  std::string in;
  while (in.find('\n') == std::string::npos) {
    if ((wait_for(fd, POLLIN, kReplyTimeoutMs) & POLLIN) == 0) return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
  return in.substr(0, in.find('\n'));
}

// The close-on-exec flag of descriptor `fd` in process `pid`, from
// /proc/<pid>/fdinfo: -1 when it cannot be read.
int cloexec_in(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      return (strtol(octal.c_str(), nullptr, 8) & O_CLOEXEC) != 0 ? 1 : 0;
    }
  }
  return -1;
}

class DaemonProcess {
 public:
  /// Starts the daemon on socket name `name`, with `inherited` (or none, -1)
  /// named in ANDROID_SOCKET_<name> and `socket_dir` as init's socket folder.
  DaemonProcess(const std::string& name, int inherited, const std::string& socket_dir = "") {
    pid_ = fork();
    if (pid_ == 0) {
      if (!socket_dir.empty()) setenv("TARVEX_TEST_INIT_SOCKET_DIR", socket_dir.c_str(), 1);
      if (inherited >= 0) {
        setenv(("ANDROID_SOCKET_" + name).c_str(), std::to_string(inherited).c_str(), 1);
      }
      int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
      std::vector<const char*> argv = {SERIAL_BRIDGE_COMMAND, "--socket", name.c_str(),
                                       "--reply-delay",       "0",        nullptr};
      execvp(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
  }
  ~DaemonProcess() {
    if (pid_ > 0) stop();
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// SIGTERM, then its exit status (128 + signal when killed by one).
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    if (r < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Connects to the daemon's own abstract socket, waiting for it to be made.
int connect_abstract_when_up(const std::string& name) {
  int client = -1;
  for (int i = 0; i < kReplyTimeoutMs / 10 && client < 0; ++i) {
    client = connect_local_abstract_socket(name.c_str(), SOCK_STREAM | SOCK_CLOEXEC);
    if (client < 0) usleep(10 * 1000);
  }
  return client;
}

TEST(InitSocketHandOverTest, DaemonStartedLikeInit_ServesOnTheSocketItWasGiven) {
  struct Form {
    const char* rc_type;  // the .rc line's socket type
    int type;
    bool listening;  // init listens only for a "+listen" type
  };
  const Form forms[] = {
      {"stream", SOCK_STREAM, false},
      {"stream+listen", SOCK_STREAM, true},
      {"seqpacket", SOCK_SEQPACKET, false},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.rc_type);
    TempDir dir;  // init's would be /dev/socket
    std::string name = "serial_bridge_" + std::to_string(getpid());
    std::string path = dir.file(name);
    int handed = init_style_socket(path, f.type, f.listening);
    ASSERT_GE(handed, 0) << strerror(errno);

    DaemonProcess daemon(name, handed, dir.path);
    ASSERT_GT(daemon.pid(), 0);
    close(handed);  // the daemon holds the only copy now

    // Before the daemon listens, a connect to a bound socket is refused: wait.
    int client = -1;
    for (int i = 0; i < kReplyTimeoutMs / 10 && client < 0; ++i) {
      client = connect_path(path, f.type);
      if (client < 0) usleep(10 * 1000);
    }
    ASSERT_GE(client, 0) << strerror(errno);
    EXPECT_EQ(ask(client, "PING"), "OK PONG");
    EXPECT_EQ(ask(client, "ECHO handed over"), "OK handed over");
    // Taken over, the socket must not leak into the daemon's own children.
    EXPECT_EQ(cloexec_in(daemon.pid(), handed), 1);
    // It served on init's socket and made no abstract one of its own.
    int abstract = connect_local_abstract_socket(name.c_str(), SOCK_STREAM | SOCK_CLOEXEC);
    EXPECT_LT(abstract, 0);
    if (abstract >= 0) close(abstract);
    close(client);
    EXPECT_EQ(daemon.stop(), 0);
  }
}

TEST(InitSocketHandOverTest, SocketNotBoundInInitsFolder_IsNotServedOn) {
  // A Unix socket under the variable's number, but bound elsewhere (another
  // daemon's, say) or not at all: the daemon leaves it alone and serves on
  // its own abstract socket.
  TempDir init_dir;
  TempDir elsewhere;
  std::string name = "serial_bridge_" + std::to_string(getpid());
  struct Case {
    const char* what;
    int fd;
    std::string path;  // empty: not bound
  };
  int unbound = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unbound, 0);
  std::string other_path = elsewhere.file(name);
  int other = init_style_socket(other_path, SOCK_STREAM, true);
  ASSERT_GE(other, 0) << strerror(errno);
  const Case cases[] = {{"bound elsewhere", other, other_path}, {"not bound", unbound, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonProcess daemon(name, c.fd, init_dir.path);
    ASSERT_GT(daemon.pid(), 0);
    int client = connect_abstract_when_up(name);
    ASSERT_GE(client, 0) << strerror(errno);
    EXPECT_EQ(ask(client, "PING"), "OK PONG");
    close(client);
    EXPECT_EQ(cloexec_in(daemon.pid(), c.fd), 0) << "a refused socket was changed";
    if (!c.path.empty()) {
      // Nobody accepts on the other socket: a connect waits in its backlog.
      int stray = connect_path(c.path);
      ASSERT_GE(stray, 0);
      EXPECT_EQ(wait_for(stray, POLLIN, 200), 0) << "the daemon served another's socket";
      close(stray);
    }
    EXPECT_EQ(daemon.stop(), 0);
  }
  close(unbound);
  close(other);
}

TEST(InitSocketHandOverTest, DaemonStartedWithoutInitsSocket_ServesOnItsOwnAbstractSocket) {
  std::string name = unique_name("serial_bridge");
  DaemonProcess daemon(name, -1);
  ASSERT_GT(daemon.pid(), 0);

  // The daemon needs a moment to make its socket.
  int client = connect_abstract_when_up(name);
  ASSERT_GE(client, 0) << strerror(errno);
  EXPECT_EQ(ask(client, "PING"), "OK PONG");
  close(client);
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
