// SPDX-License-Identifier: Apache-2.0
// Close-on-exec across the whole library.
#include <tarvex/tarvex.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "idle_worker.h"
#include "sys_fault.h"

namespace {

using tarvex::test::Pipe;
using tarvex::test::ScopedCall;
using tarvex::test::TempDir;

void write_whole(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Every descriptor the library opens, whatever part opens it, must be
// close-on-exec from the call that creates it: a helper program the daemon
// starts would otherwise hold its serial device, its listener, its clients and
// its worker's control channel (and keep a client's connection from ever
// reporting end of stream).
class Device : public DeviceFileHandler {
 public:
  Device(const std::string& path, Multiplexer* m) : DeviceFileHandler(path, 64, m, true) {}
  int process_data(DataBuffer&) override { return 0; }
};

using Worker = tarvex::test::IdleWorker;

// A client of a LocalServer, kept open by the factory.
struct Accepted {
  int fd = -1;
  ~Accepted() {
    if (fd >= 0) ::close(fd);
  }
};

bool cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// Files the path forms open and close again within the call: each is looked
// at while the library reads or writes it. fcntl(F_SETFD) through the seam is
// counted, since setting the flag after the open would leave a window in which
// another thread's fork and exec could take the descriptor along.
std::vector<std::pair<int, bool>> g_transient;  // descriptor, close-on-exec
int g_setfd_calls = 0;
ssize_t looking_read(int fd, void* buf, size_t n) {
  g_transient.emplace_back(fd, cloexec(fd));
  return ::read(fd, buf, n);
}
ssize_t looking_write(int fd, const void* buf, size_t n) {
  g_transient.emplace_back(fd, cloexec(fd));
  return ::write(fd, buf, n);
}
int counting_fcntl(int fd, int cmd, long arg) {
  if (cmd == F_SETFD) ++g_setfd_calls;
  return ::fcntl(fd, cmd, arg);
}

TEST(CloseOnExecTest, EveryDescriptorTheLibraryCreates_IsCloseOnExecAndNoneReachesAnExecdChild) {
  Multiplexer loop;
  tarvex::test::Pty pty(false);
  TempDir dir;
  write_whole(dir.file("src"), "bytes to copy");
  write_whole(dir.file("dst"), "old");
  const std::string name = tarvex::test::unique_name("cloexec");

  g_setfd_calls = 0;
  g_transient.clear();
  // Seam entries change only while no worker runs: the fcntl count is put in
  // before the worker starts and taken out after it has been stopped (the
  // objects below are destroyed first).
  ScopedCall count(&tarvex::sys::Calls::fcntl, &counting_fcntl);
  int transient_result = 0;
  {
    ScopedCall reads(&tarvex::sys::Calls::read, &looking_read);
    ScopedCall writes(&tarvex::sys::Calls::write, &looking_write);
    transient_result |= write_file(dir.file("dst").c_str(), "new", 3);
    transient_result |= copy_file(dir.file("src").c_str(), dir.file("dst").c_str());
  }
  // The serving layer's descriptors: a listener, a client it accepted, a
  // posting channel and a signal descriptor.
  SignalEvents signals(&loop);
  ASSERT_EQ(signals.open({SIGUSR2}, [](int, pid_t) {}), 0);
  LoopPost post(&loop);
  ASSERT_EQ(post.open(), 0);
  LocalServer server(&loop);
  Accepted accepted;
  server.set_factory([&accepted](int fd, const ucred&) {
    accepted.fd = fd;
    return true;
  });
  const std::string served = name + ".served";
  ASSERT_EQ(server.listen_abstract(served.c_str()), 0);
  int served_client = connect_local_abstract_socket(served.c_str(), SOCK_STREAM);
  ASSERT_GE(served_client, 0);
  ASSERT_NE(tarvex::test::wait_for(server.fd, POLLIN) & POLLIN, 0);
  server.process(POLLIN);

  Device device(pty.slave_path, &loop);
  Worker worker(&loop);
  ASSERT_GE(device.open(false), 0);
  int listener = create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM);
  int client = connect_local_abstract_socket(name.c_str(), SOCK_STREAM);
  ASSERT_EQ(worker.start(), 0);
  ASSERT_GE(listener, 0);
  ASSERT_GE(client, 0);
  EXPECT_EQ(transient_result, 0);

  struct Row {
    const char* what;
    int fd;
  };
  const Row live[] = {
      {"DeviceFileHandler's device", device.fd},
      {"ThreadBase's owner end", worker.fd},
      {"ThreadBase's worker end", worker.notifier.fd},
      {"create_listening_local_abstract_socket", listener},
      {"connect_local_abstract_socket", client},
      {"LocalServer's listener", server.fd},
      {"LocalServer's accepted client", accepted.fd},
      {"LoopPost's eventfd", post.fd},
      {"SignalEvents' signalfd", signals.fd},
  };
  for (const Row& r : live) {
    SCOPED_TRACE(r.what);
    ASSERT_GE(r.fd, 0);
    EXPECT_TRUE(cloexec(r.fd));
  }
  // write_file's file, copy_file's source (read) and destination (written).
  ASSERT_EQ(g_transient.size(), 4u);  // write, read, write, read of end of file
  for (const auto& [fd, flag] : g_transient) {
    SCOPED_TRACE(fd);
    EXPECT_TRUE(flag) << "a file opened by path is inheritable while it is in use";
  }
  EXPECT_EQ(g_setfd_calls, 0) << "close-on-exec is set after creation";

  // A real exec: the child holds a pipe this test made without close-on-exec,
  // but nothing the library opened.
  Pipe inheritable;
  std::vector<std::string> in_child = tarvex::test::fd_targets_in_execd_child();
  auto has = [&](int fd) {
    std::string target = tarvex::test::fd_target(fd);
    return !target.empty() && std::find(in_child.begin(), in_child.end(), target) != in_child.end();
  };
  ASSERT_TRUE(has(inheritable.r)) << "the child's listing does not show what it inherited";
  for (const Row& r : live) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(has(r.fd)) << tarvex::test::fd_target(r.fd) << " reached the child";
  }

  ::close(served_client);
  ::close(client);
  ::close(listener);
  EXPECT_EQ(worker.stop(), 0);
}

}  // namespace
