// SPDX-License-Identifier: Apache-2.0
#include "fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tarvex::test {

// Gives tests real descriptors and ways to inspect them. The Pipe, SocketPair and Pty constructors
// throw when a system call fails, and their destructors go through close_fd, which skips negative
// values. The descriptor queries read /proc/self/fd, either in this process or from a spawned
// shell.
int open_fd_count() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

// Resetting to -1 lets a test close one end early: the helper's destructor then finds -1 and does
// not close a number that may since have been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Pipe::Pipe() {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe");
  r = p[0];
  w = p[1];
}
Pipe::~Pipe() {
  close_fd(r);
  close_fd(w);
}

SocketPair::SocketPair() {
  int s[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) throw std::runtime_error("socketpair");
  a = s[0];
  b = s[1];
}
SocketPair::~SocketPair() {
  close_fd(a);
  close_fd(b);
}

Pty::Pty(bool open_slave) {
  // O_NOCTTY keeps the terminal from becoming the process's controlling one. The slave can be
  // opened only after grantpt and unlockpt.
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    throw std::runtime_error("posix_openpt");
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) throw std::runtime_error("ptsname_r");
  slave_path = name;
  if (open_slave) {
    slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) throw std::runtime_error("open pty slave");
  }
}
Pty::~Pty() {
  close_fd(slave);
  close_fd(master);
}

std::string temp_root() {
  const char* dir = getenv("TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
#if defined(__ANDROID__)
  return "/data/local/tmp";  // a device has no /tmp
#else
  return "/tmp";
#endif
}

TempDir::TempDir() {
  std::string tmpl = temp_root() + "/tarvex-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp in " + temp_root());
  path = tmpl;
}
TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal here instead of throwing from the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string unique_name(const std::string& prefix) {
  // One counter serves all prefixes. In process 1234, calls with "a" then "b" give
  // tarvex-test-a-1234-0 and tarvex-test-b-1234-1.
  static std::atomic<int> counter{0};
  return "tarvex-test-" + prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

int wait_for(int fd, int events, int timeout_ms) {
  pollfd p{fd, static_cast<short>(events), 0};
  int n = poll(&p, 1, timeout_ms);
  // A timeout and a poll error both give 0; POLLHUP or POLLERR can be returned without being asked
  // for.
  return n > 0 ? p.revents : 0;
}

std::string fd_target(int fd) {
  char buf[256];
  // readlink adds no terminating null, so the string is built from the returned length.
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> fd_targets_in_execd_child() {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child's listing; the copy made on its stdout
  // lacks the flag and does appear.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // $$ is the shell itself; readlink runs as a child of it.
  const char* argv[] = {"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char chunk[256];
  ssize_t n;
  // Reads to end of file before waitpid, so a long listing cannot fill the pipe and leave the
  // child blocked.
  while (rc == 0 && (n = ::read(out[0], chunk, sizeof chunk)) > 0) {
    listing.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> targets;
  size_t start = 0;
  // Each newline ends one target: "x\ny\n" gives "x" and "y".
  for (size_t nl; (nl = listing.find('\n', start)) != std::string::npos; start = nl + 1) {
    targets.push_back(listing.substr(start, nl - start));
  }
  return targets;
}

bool under_valgrind() {
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "vgpreload") != nullptr;
}

}  // namespace tarvex::test
