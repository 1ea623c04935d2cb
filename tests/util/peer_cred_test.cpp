// SPDX-License-Identifier: Apache-2.0
#include <tarvex/local_socket.h>
#include <tarvex/peer_cred.h>

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "sys_fault.h"

namespace {

using tarvex::test::close_fd;
using tarvex::test::Pipe;
using tarvex::test::ScopedCall;
using tarvex::test::SocketPair;
using tarvex::test::unique_name;

// Checks how the identity of the process at the other end of a local socket is read and then
// compared with a list of allowed user ids. The tests make sockets, at first within one process
// and at the end across a fork, and hand a descriptor to get_peer_cred, which fills in pid, uid
// and gid, or to check_peer_uid, which answers 0 or -1. Out-variables are preloaded with odd
// values and errno is cleared before a call that should fail, so a stale value cannot pass for a
// result.
constexpr uid_t kNobody = 65534;

TEST(PeerCred, GetPeerCred_OnSocketPair_ReportsThisProcess) {
  SocketPair pair;
  pid_t pid = -1;
  uid_t uid = 12345;
  gid_t gid = 12345;
  ASSERT_EQ(0, get_peer_cred(pair.a, &pid, &uid, &gid));
  EXPECT_EQ(getpid(), pid);
  EXPECT_EQ(geteuid(), uid);
  EXPECT_EQ(getegid(), gid);

  // Any out-pointer may be left out.
  uid = 12345;
  ASSERT_EQ(0, get_peer_cred(pair.b, nullptr, &uid, nullptr));
  EXPECT_EQ(geteuid(), uid);

  // Both ends of a connection through a listener, stream and seqpacket.
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    SCOPED_TRACE(type);
    const std::string name = unique_name("accepted");
    int listener = create_listening_local_abstract_socket(name.c_str(), type);
    ASSERT_GE(listener, 0);
    // Connecting and accepting in one thread works because a pending connection waits in the
    // listener's queue: connect returns before accept has been called.
    int client = connect_local_abstract_socket(name.c_str(), type);
    ASSERT_GE(client, 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The client end reports the process that listens, which here is this same process, so both
    // ends must give the same values.
    for (int fd : {accepted, client}) {
      pid = -1;
      uid = 12345;
      EXPECT_EQ(0, get_peer_cred(fd, &pid, &uid, nullptr));
      EXPECT_EQ(getpid(), pid);
      EXPECT_EQ(geteuid(), uid);
    }
    close_fd(accepted);
    close_fd(client);
    close_fd(listener);
  }
}

TEST(PeerCred, GetPeerCred_OnAnythingButAConnectedStreamSocket_FailsAndWritesNothing) {
  Pipe pipe;
  int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(unconnected, 0);
  ASSERT_GE(tcp, 0);
  // A listener reports the credentials of the process that listens, the
  // daemon's own: passing it instead of the accepted client must not pass.
  const std::string name = unique_name("listening");
  int listener = create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM);
  int seq_listener =
      create_listening_local_abstract_socket((name + "-seq").c_str(), SOCK_SEQPACKET);
  ASSERT_GE(listener, 0);
  ASSERT_GE(seq_listener, 0);
  int dgram[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  // Opened and closed last, so that no later descriptor takes its number.
  int closed = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(closed, 0);
  ASSERT_EQ(0, close(closed));

  struct Case {
    const char* what;
    int fd;
    int err;
  };
  // The errno tells the reasons apart. A datagram socket gives EINVAL even though its pair is
  // connected, so it is the type that counts there.
  const Case cases[] = {
      {"pipe", pipe.r, ENOTSOCK},
      {"closed descriptor", closed, EBADF},
      {"unconnected local socket", unconnected, ENOTCONN},
      {"unconnected TCP socket", tcp, ENOTCONN},
      {"listening stream socket", listener, ENOTCONN},
      {"listening seqpacket socket", seq_listener, ENOTCONN},
      {"connected datagram socket", dgram[0], EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = 777;
    uid_t uid = 778;
    gid_t gid = 779;
    errno = 0;
    EXPECT_EQ(-1, get_peer_cred(c.fd, &pid, &uid, &gid));
    EXPECT_EQ(c.err, errno);
    EXPECT_EQ(777, pid);
    EXPECT_EQ(778u, uid);
    EXPECT_EQ(779u, gid);

    // Neither the "no credentials" value nor the daemon's own uid passes.
    for (uid_t allowed : {static_cast<uid_t>(-1), geteuid()}) {
      errno = 0;
      EXPECT_EQ(-1, check_peer_uid(c.fd, &allowed, 1));
      EXPECT_EQ(c.err, errno);
    }
  }
  close_fd(unconnected);
  close_fd(tcp);
  close_fd(listener);
  close_fd(seq_listener);
  close_fd(dgram[0]);
  close_fd(dgram[1]);
}

TEST(PeerCred,
     GetPeerCred_WhenReadingTheCredentialsFails_ReturnsMinusOneWithItsErrnoWritingNothing) {
  SocketPair pair;
  // Only the SO_PEERCRED lookup fails. Other options reach the real getsockopt, so a query about
  // the socket's type or state still gets a true answer. The plus sign turns the captureless
  // lambda into a plain function pointer.
  ScopedCall fail(
      &tarvex::sys::Calls::getsockopt,
      +[](int fd, int level, int name, void* value, socklen_t* len) -> int {
        if (name == SO_PEERCRED) {
          errno = ENOBUFS;
          return -1;
        }
        return ::getsockopt(fd, level, name, value, len);
      });
  pid_t pid = 777;
  uid_t uid = 778;
  errno = 0;
  EXPECT_EQ(-1, get_peer_cred(pair.a, &pid, &uid, nullptr));
  EXPECT_EQ(ENOBUFS, errno);
  EXPECT_EQ(777, pid);
  EXPECT_EQ(778u, uid);
  // The own uid would be accepted on this pair, so ENOBUFS shows that a failed lookup is passed on
  // and not turned into EACCES.
  const uid_t me = geteuid();
  errno = 0;
  EXPECT_EQ(-1, check_peer_uid(pair.a, &me, 1));
  EXPECT_EQ(ENOBUFS, errno);
}

TEST(PeerCred, CheckPeerUid_AllowsOnlyListedUsers) {
  SocketPair pair;
  const uid_t me = geteuid();
  // Must differ from the caller's uid: 65534 as a rule, but 65533 when the tests themselves run as
  // 65534.
  const uid_t other = me == kNobody ? kNobody - 1 : kNobody;
  struct Case {
    const char* what;
    std::vector<uid_t> allowed;
    int result;
    int err;
  };
  const Case cases[] = {
      {"own uid alone", {me}, 0, 0},
      {"own uid last of several", {other, other + 1, me}, 0, 0},
      {"another uid only", {other}, -1, EACCES},
      {"empty list", {}, -1, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.result, check_peer_uid(pair.a, c.allowed.data(), c.allowed.size()));
    // After a success errno carries no meaning, so only the failing rows compare it.
    if (c.result != 0) {
      EXPECT_EQ(c.err, errno);
    }
  }

  // A null list with a count of 1 is a bad argument, EINVAL. With a count of 0 it is merely an
  // empty list that matches nobody, hence EACCES.
  errno = 0;
  EXPECT_EQ(-1, check_peer_uid(pair.a, nullptr, 1));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, check_peer_uid(pair.a, nullptr, 0));
  EXPECT_EQ(EACCES, errno);
}

// A child process connects to an abstract socket as `connect_uid`, then (when
// `later_uid` differs) changes its user id; it keeps the connection open
// until the parent has looked and closes its end.
struct Child {
  pid_t pid = -1;
  // Stays -1 when the child ended before reporting that it was ready, or when accept failed.
  int accepted = -1;
};

// The byte on the pipe puts the two processes in order: the parent accepts only after the child
// has connected and finished any change of uid, so the credentials are read after the switch.
Child connect_from_child(const std::string& name, int listener, uid_t connect_uid,
                         uid_t later_uid) {
  Pipe ready;
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    close(ready.r);
    // The saved uid stays 0 so that the child can return to root below and from there take on
    // later_uid. Exit codes 2 to 5 tell which step failed.
    if (setresuid(connect_uid, connect_uid, 0) != 0) _exit(2);
    int s = connect_local_abstract_socket(name.c_str(), SOCK_STREAM);
    if (s < 0) _exit(3);
    if (later_uid != connect_uid) {
      if (setresuid(0, 0, 0) != 0 || setresuid(later_uid, later_uid, later_uid) != 0) _exit(4);
    }
    char byte = 1;
    if (write(ready.w, &byte, 1) != 1) _exit(5);
    char buf;
    // Wait for the parent to close its end.
    while (read(s, &buf, 1) > 0) {
    }
    _exit(0);
  }
  // If the parent kept this write end open, a child that died early would leave the read below
  // blocked instead of at end of file.
  close_fd(ready.w);
  char byte = 0;
  if (child.pid > 0 && read(ready.r, &byte, 1) == 1) {
    child.accepted = accept(listener, nullptr, nullptr);
  }
  return child;
}

// Gives the exit code, or -1 when the wait failed or the child did not exit normally, for example
// when a signal ended it.
int reap(pid_t pid) {
  int status = -1;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PeerCred, CheckPeerUid_OnAcceptedConnection_SeesTheConnectingProcessAtConnectTime) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string name = unique_name("peercred");
  int listener = create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM);
  ASSERT_GE(listener, 0);

  struct Case {
    const char* what;
    uid_t connect_uid;
    uid_t later_uid;
  };
  const Case cases[] = {
      {"peer stays nobody", kNobody, kNobody},
      {"peer becomes nobody after connecting", 0, kNobody},
  };
  const uid_t root = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child child = connect_from_child(name, listener, c.connect_uid, c.later_uid);
    ASSERT_GT(child.pid, 0);
    ASSERT_GE(child.accepted, 0);

    pid_t pid = -1;
    uid_t uid = 12345;
    EXPECT_EQ(0, get_peer_cred(child.accepted, &pid, &uid, nullptr));
    EXPECT_EQ(child.pid, pid);
    EXPECT_EQ(c.connect_uid, uid);
    // In the second row the child connected as 0 and is 65534 by now: uid 0 must still be reported
    // and allowed, and 65534 refused.
    const uid_t wrong = c.connect_uid == root ? kNobody : root;
    EXPECT_EQ(0, check_peer_uid(child.accepted, &c.connect_uid, 1));
    errno = 0;
    EXPECT_EQ(-1, check_peer_uid(child.accepted, &wrong, 1));
    EXPECT_EQ(EACCES, errno);

    // Closing comes first because it ends the child's read loop; waiting first would hang, with
    // each process waiting for the other.
    close_fd(child.accepted);
    EXPECT_EQ(0, reap(child.pid));
  }
  close_fd(listener);
}

}  // namespace
