// SPDX-License-Identifier: Apache-2.0
// Real descriptors for tests, closed when the helper goes away.
#ifndef TARVEX_TESTS_FDS_H
#define TARVEX_TESTS_FDS_H

#include <string>
#include <vector>

namespace tarvex::test {

/// Number of descriptors this process has open (entries of /proc/self/fd).
int open_fd_count();

/// Closes `fd` unless it is negative and sets it to -1.
void close_fd(int& fd);

/// A pipe: read end `r`, write end `w`.
struct Pipe {
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int r = -1;
  int w = -1;
};

/// An AF_UNIX stream socket pair.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int a = -1;
  int b = -1;
};

/// A pseudo-terminal: the master end and the slave's path (and an open slave
/// descriptor unless `open_slave` was false).
struct Pty {
  explicit Pty(bool open_slave = true);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master = -1;
  int slave = -1;
  std::string slave_path;
};

/// The folder for tests' files: $TMPDIR when set, else /data/local/tmp on
/// Android and /tmp elsewhere.
std::string temp_root();

/// A fresh directory under temp_root(), removed with its contents at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

/// A name unique to this process and call, for abstract sockets.
std::string unique_name(const std::string& prefix);

/// Waits up to `timeout_ms` for `events` on `fd`; returns the reported events.
int wait_for(int fd, int events, int timeout_ms = 5000);

/// What descriptor `fd` of this process refers to, as /proc shows it
/// ("socket:[123]", "pipe:[45]", "/dev/pts/4"); empty when it is not open.
std::string fd_target(int fd);

/// Starts /bin/sh with exec (posix_spawn) and returns what each descriptor it
/// finds open refers to, in fd_target's form. Targets rather than numbers: the
/// child reuses the numbers of descriptors it did not inherit. Empty when the
/// child could not be started.
std::vector<std::string> fd_targets_in_execd_child();

/// True when the test runs under valgrind, which keeps descriptors of its own
/// below a lowered RLIMIT_NOFILE and puts its own operator new in place of a
/// program's: the few tests that need either skip there.
bool under_valgrind();

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_FDS_H
