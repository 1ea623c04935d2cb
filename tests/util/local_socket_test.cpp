// SPDX-License-Identifier: Apache-2.0
#include <tarvex/local_socket.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "internal/socket_dir.h"
#include "sys_fault.h"

namespace {

using tarvex::test::open_fd_count;
using tarvex::test::ScopedCall;
using tarvex::test::unique_name;

// A name of exactly `len` bytes, unique to this run.
std::string name_of_length(size_t len) {
  std::string name = unique_name("len");
  // The padding below is computed in an unsigned type, so the unique part must not be longer than
  // the wanted length.
  EXPECT_LE(name.size(), len);
  // The filler goes behind the unique part, so two names of the same length still differ.
  name.append(len - name.size(), 'x');
  return name;
}

// What the library handed to bind or connect last.
struct Address {
  sockaddr_un addr;
  socklen_t len = 0;
  // Starts at -1 so that a listen call that was not made cannot be mistaken for one with a backlog
  // of 0.
  int backlog = -1;
  int sockets = 0;
};
// Filled by the plain functions below, which cannot capture state. A test assigns a fresh Address
// first, so values from an earlier test do not count; this also zeroes the stored address.
Address g_seen;

int recording_bind(int fd, const sockaddr* addr, socklen_t len) {
  // Copies at most one sockaddr_un, whatever length was passed, while the length itself is
  // recorded uncut. The copy is made before the real bind, so it is there even if that fails.
  memcpy(&g_seen.addr, addr, len < sizeof g_seen.addr ? len : sizeof g_seen.addr);
  g_seen.len = len;
  return ::bind(fd, addr, len);
}

int recording_listen(int fd, int backlog) {
  g_seen.backlog = backlog;
  return ::listen(fd, backlog);
}

int counting_socket(int domain, int type, int protocol) {
  ++g_seen.sockets;
  return ::socket(domain, type, protocol);
}

// Connects a socket of our own to the abstract `name`, counting `extra`
// trailing bytes of the zero-filled path in the address length.
int raw_connect(const std::string& name, int type, size_t extra) {
  int s = socket(AF_UNIX, type, 0);
  if (s < 0) return -1;
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name is defined by its length and not by a terminator: 2 bytes of family, the
  // leading zero, the name and `extra` further zeros. A name of 10 bytes gives 13, or 14 with one
  // extra.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size() + extra);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Accepts on `listener` and checks that one byte goes from `client` across.
void expect_connected(int listener, int client) {
  // Waits until a connection is pending before calling accept, which on a blocking listener would
  // hang if the client had not got through.
  ASSERT_NE(tarvex::test::wait_for(listener, POLLIN) & POLLIN, 0);
  int served = accept(listener, nullptr, nullptr);
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on to close its
  // descriptors.
  ASSERT_GE(served, 0);
  ASSERT_EQ(write(client, "k", 1), 1);
  char c = 0;
  EXPECT_EQ(read(served, &c, 1), 1);
  EXPECT_EQ(c, 'k');
  close(served);
}

TEST(LocalSocketTest, ListenerAndClientOfTheSameType_Connect) {
  struct Case {
    const char* name;
    int type;
  };
  const Case cases[] = {{"stream", SOCK_STREAM}, {"seqpacket", SOCK_SEQPACKET}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = unique_name("pair");
    int listener = create_listening_local_abstract_socket(name.c_str(), c.type);
    ASSERT_GE(listener, 0) << strerror(errno);
    // The connect completes before anybody has called accept, because the listener's queue takes
    // the connection. This is what lets one thread play both sides.
    int client = connect_local_abstract_socket(name.c_str(), c.type);
    ASSERT_GE(client, 0) << strerror(errno);
    expect_connected(listener, client);
    close(client);
    close(listener);
  }
}

TEST(LocalSocketTest, Address_IsTheNameBehindOneZeroByteWithoutATrailingZero) {
  std::string name = unique_name("addr");
  g_seen = Address();
  int listener;
  {
    // The two spies cover just the creation of the listener and are gone before the raw connects
    // below.
    ScopedCall bind_spy(&tarvex::sys::Calls::bind, &recording_bind);
    ScopedCall listen_spy(&tarvex::sys::Calls::listen, &recording_listen);
    listener = create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM);
  }
  ASSERT_GE(listener, 0);
  // The 3 is made up of 2 bytes for the family and 1 for the leading zero. A terminator counted in
  // by mistake would make it 4.
  EXPECT_EQ(g_seen.len, name.size() + 3);
  EXPECT_EQ(g_seen.addr.sun_family, AF_UNIX);
  EXPECT_EQ(g_seen.addr.sun_path[0], '\0');
  EXPECT_EQ(std::string(g_seen.addr.sun_path + 1, name.size()), name);
  EXPECT_EQ(g_seen.backlog, SOMAXCONN);

  // The kernel agrees: the bound name is exactly the name's bytes.
  sockaddr_un bound;
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(len, name.size() + 3);
  EXPECT_EQ(std::string(bound.sun_path + 1, len - 3), name);

  // A peer counting one trailing zero byte names another socket.
  errno = 0;
  // The extra zero byte becomes part of the name, so this address matches no listener although it
  // looks the same when printed as a C string.
  EXPECT_EQ(raw_connect(name, SOCK_STREAM, 1), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  int exact = raw_connect(name, SOCK_STREAM, 0);
  EXPECT_GE(exact, 0);
  if (exact >= 0) close(exact);
  close(listener);
}

TEST(LocalSocketTest, NameOf107BytesIsAcceptedAnd108IsRefusedWithEnametoolongBeforeAnySocket) {
  // On Linux sun_path has 108 bytes and the leading zero takes one, which leaves 107 for the name.
  // No terminator is needed, so the array may be full to the last byte.
  std::string longest = name_of_length(107);
  int listener = create_listening_local_abstract_socket(longest.c_str(), SOCK_STREAM);
  ASSERT_GE(listener, 0) << strerror(errno);
  int client = connect_local_abstract_socket(longest.c_str(), SOCK_STREAM);
  ASSERT_GE(client, 0) << strerror(errno);
  expect_connected(listener, client);
  close(client);
  close(listener);

  int fds = open_fd_count();
  g_seen = Address();
  ScopedCall count(&tarvex::sys::Calls::socket, &counting_socket);
  // 108 is the first length that does not fit; the others are far beyond it, so a copy made before
  // the check would run over the address.
  for (size_t len : {108, 200, 4096}) {
    SCOPED_TRACE(len);
    std::string too_long = name_of_length(len);
    // The cause is set: a caller printing strerror(errno) reads it, not
    // "Success".
    errno = 0;
    EXPECT_EQ(create_listening_local_abstract_socket(too_long.c_str(), SOCK_STREAM), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(connect_local_abstract_socket(too_long.c_str(), SOCK_STREAM), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
  // Six refused calls and not one socket: the name is checked before anything is opened, so
  // nothing has to be closed on this path.
  EXPECT_EQ(g_seen.sockets, 0);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(LocalSocketTest, EmptyName_IsTheLeadingZeroByteAloneWithLength3) {
  // The empty abstract name is one per network namespace; skip if another
  // process holds it.
  g_seen = Address();
  int listener;
  {
    ScopedCall bind_spy(&tarvex::sys::Calls::bind, &recording_bind);
    listener = create_listening_local_abstract_socket("", SOCK_STREAM);
  }
  // errno is looked at right after the call, before other code can change it. Other failures do
  // not skip but fail at the next line.
  if (listener < 0 && errno == EADDRINUSE) GTEST_SKIP() << "the empty name is in use";
  ASSERT_GE(listener, 0) << strerror(errno);
  // Family plus one zero byte. A length of 2 would mean something else on Linux: the kernel would
  // then pick a name for the socket itself.
  EXPECT_EQ(g_seen.len, 3u);
  EXPECT_EQ(g_seen.addr.sun_path[0], '\0');
  int client = connect_local_abstract_socket("", SOCK_STREAM);
  ASSERT_GE(client, 0) << strerror(errno);
  expect_connected(listener, client);
  close(client);
  close(listener);
}

TEST(LocalSocketTest, NullName_ReturnsMinusOneWithEinvalAndCreatesNoSocket) {
  int fds = open_fd_count();
  g_seen = Address();
  ScopedCall count(&tarvex::sys::Calls::socket, &counting_socket);
  errno = 0;
  EXPECT_EQ(connect_local_abstract_socket(nullptr, SOCK_STREAM), -1);
  // A null name is reported as EINVAL, which tells it apart from a name that is too long and from
  // the empty name, which is accepted.
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(create_listening_local_abstract_socket(nullptr, SOCK_STREAM), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(g_seen.sockets, 0);
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(LocalSocketTest, EveryFailure_ReturnsMinusOneWithTheCallsErrnoAndLeavesNoDescriptor) {
  std::string in_use = unique_name("busy");
  // Stays open through the whole table, since two of the cases need a stream listener on this
  // name.
  int holder = create_listening_local_abstract_socket(in_use.c_str(), SOCK_STREAM);
  ASSERT_GE(holder, 0);
  std::string nobody = unique_name("nobody");
  std::string dgram = unique_name("dgram");
  std::string any = unique_name("any");

  struct Case {
    const char* name;
    // Both functions have the same signature, so the table can hold either one as a plain pointer.
    int (*fn)(const char*, int);
    std::string socket_name;
    int type;
    int err;
  };
  // The cases fail at different steps: the first two at connect, the third at bind and the last at
  // listen, after its bind has succeeded. In all four a socket exists by then and has to be closed
  // without losing errno.
  const Case cases[] = {
      {"connect with nobody listening", connect_local_abstract_socket, nobody, SOCK_STREAM,
       ECONNREFUSED},
      {"connect with another type", connect_local_abstract_socket, in_use, SOCK_SEQPACKET,
       ECONNREFUSED},
      {"second listener on a name in use", create_listening_local_abstract_socket, in_use,
       SOCK_STREAM, EADDRINUSE},
      {"datagram listener fails at listen", create_listening_local_abstract_socket, dgram,
       SOCK_DGRAM, EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds = open_fd_count();
    errno = 0;
    // The descriptor count was taken inside the loop, so a leak is reported for the case that
    // caused it.
    EXPECT_EQ(c.fn(c.socket_name.c_str(), c.type), -1);
    EXPECT_EQ(errno, c.err) << strerror(errno);
    EXPECT_EQ(open_fd_count(), fds);
  }
  // socket(2) itself failing, for both functions.
  {
    // Here no socket comes into being, so there is no descriptor to close and EMFILE must come
    // through as it is.
    ScopedCall fail(
        &tarvex::sys::Calls::socket, +[](int, int, int) -> int {
          errno = EMFILE;
          return -1;
        });
    for (auto fn : {connect_local_abstract_socket, create_listening_local_abstract_socket}) {
      int fds = open_fd_count();
      errno = 0;
      EXPECT_EQ(fn(any.c_str(), SOCK_STREAM), -1);
      EXPECT_EQ(errno, EMFILE);
      EXPECT_EQ(open_fd_count(), fds);
    }
  }
  // The failed datagram listener released its name: it can be bound again.
  int again = create_listening_local_abstract_socket(dgram.c_str(), SOCK_STREAM);
  // An abstract name is free again as soon as the last descriptor of its socket is closed, so a
  // successful bind is further proof that the failed call closed its own.
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
  close(holder);
}

TEST(LocalSocketTest, TypeFlags_ReachTheSocket_WhichIsAlwaysCloseOnExec) {
  std::string name = unique_name("flags");
  int listener = create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM | SOCK_NONBLOCK);
  ASSERT_GE(listener, 0);
  EXPECT_NE(fcntl(listener, F_GETFL) & O_NONBLOCK, 0);
  // SOCK_CLOEXEC was not passed for this listener, so the flag was added by the library.
  EXPECT_NE(fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);
  // Non-blocking: accept with nobody waiting returns at once.
  errno = 0;
  EXPECT_EQ(accept(listener, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Here the caller passes SOCK_CLOEXEC itself, which must not clash with the library adding it.
  // O_NONBLOCK was not asked for and has to stay off.
  int client = connect_local_abstract_socket(name.c_str(), SOCK_STREAM | SOCK_CLOEXEC);
  ASSERT_GE(client, 0);
  EXPECT_NE(fcntl(client, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(client, F_GETFL) & O_NONBLOCK, 0);
  close(client);
  close(listener);
}

TEST(LocalSocketTest, BurstOfFiftyNonblockingConnectsBeforeTheFirstAccept_AllGetIn) {
  // Clients of a busy daemon connect while its loop is elsewhere; with a
  // small backlog the kernel refuses the ones beyond it (EAGAIN for a
  // non-blocking connect, a timeout for a blocking one).
  constexpr int kClients = 50;
  std::string name = unique_name("burst");
  int listener = create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM);
  ASSERT_GE(listener, 0);
  std::vector<int> clients;
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    // Non-blocking, so that a full queue shows at once as EAGAIN; a blocking connect would wait
    // for an accept that this thread has not reached yet.
    int c = connect_local_abstract_socket(name.c_str(), SOCK_STREAM | SOCK_NONBLOCK);
    if (c >= 0) {
      clients.push_back(c);
    } else {
      ++refused;
      EXPECT_EQ(errno, EAGAIN) << strerror(errno);
    }
  }
  EXPECT_EQ(refused, 0);
  // Every one is queued, and accepted in the order it connected.
  int accepted = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    // A different letter for each client, from 'A' to 'r' for the 50 of them, which stays within
    // the range of char.
    const char tag = static_cast<char>('A' + i);
    // The byte is sent before the connection is accepted and waits in the queued socket. Reading
    // it back from the next accepted socket shows which client that was.
    ASSERT_EQ(write(clients[i], &tag, 1), 1);
    ASSERT_NE(tarvex::test::wait_for(listener, POLLIN, 1000) & POLLIN, 0);
    int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ++accepted;
    char got = 0;
    EXPECT_EQ(read(served, &got, 1), 1);
    EXPECT_EQ(got, tag);
    close(served);
  }
  // Counted separately from the refusals: if some clients had been refused, the loop would be
  // shorter and this check would fail as well.
  EXPECT_EQ(accepted, kClients);
  for (int c : clients) close(c);
  close(listener);
}

// The variable init sets for the socket `name`: every character that is not
// a letter or digit reads as '_'.
std::string init_key(const std::string& name) {
  std::string key = "ANDROID_SOCKET_" + name;
  for (char& c : key) {
    // The cast is needed because isalnum is undefined for negative values other than EOF, and char
    // may be signed. Underscores in the prefix are replaced by themselves, so the loop can run
    // over the whole key.
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return key;
}

// An environment variable, set while in scope.
class InitSocketVariable {
 public:
  // Overwrites a value that is already set. The destructor removes the variable and does not bring
  // an earlier value back, so scopes for the same key must not be nested.
  InitSocketVariable(const std::string& key, const std::string& value) : key_(key) {
    setenv(key_.c_str(), value.c_str(), 1);
  }
  ~InitSocketVariable() { unsetenv(key_.c_str()); }
  // A copy would remove the variable when it went away, while the first object was still in scope.
  InitSocketVariable(const InitSocketVariable&) = delete;
  InitSocketVariable& operator=(const InitSocketVariable&) = delete;

 private:
  std::string key_;
};

// init's socket folder is a test folder while in scope.
class InitSocketDir {
 public:
  // Stores a bare pointer into the path string of dir_, so that string must stay unchanged for as
  // long as the pointer is in use.
  InitSocketDir() { tarvex::internal::init_socket_dir = dir_.path.c_str(); }
  // The destructor body runs before dir_ is destroyed, so the pointer is back on the constant
  // before the string it pointed to is gone.
  ~InitSocketDir() { tarvex::internal::init_socket_dir = tarvex::internal::kInitSocketDir; }
  // Not copyable: the global would point into one object while the end of the other reset it.
  InitSocketDir(const InitSocketDir&) = delete;
  InitSocketDir& operator=(const InitSocketDir&) = delete;
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  tarvex::test::TempDir dir_;
};

// A Unix stream socket bound at `path` (not listening), as init leaves it:
// inheritable.
int bound_at(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path is terminated whatever its
  // length.
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

TEST(InitSocketTest, HandedOverSocket_IsReturnedCloseOnExecAndTakesClients) {
  InitSocketDir dir;
  // The '-' and the '.' are there for the sake of the key, where both become '_'. The file in the
  // folder keeps the name as it is, so the function needs both spellings.
  std::string name = "tarvex-init." + unique_name("s");
  std::string key = init_key(name);
  ASSERT_NE(key.find("tarvex_init_"), std::string::npos);
  int listener = bound_at(dir.file(name));
  ASSERT_GE(listener, 0) << strerror(errno);
  {
    InitSocketVariable var(key, std::to_string(listener));
    // The descriptor comes back under its own number and not as a duplicate, so there is still
    // just one to close.
    EXPECT_EQ(get_init_socket(name.c_str()), listener);
  }
  EXPECT_NE(fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);
  // The hand-over does not start listening; the receiver has to do that before a client can
  // connect.
  ASSERT_EQ(listen(listener, 4), 0);
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, dir.file(name).c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  expect_connected(listener, client);
  close(client);
  close(listener);
}

TEST(InitSocketTest, UnixSocketNotBoundInInitsFolder_IsRefusedAndLeftAsItWas) {
  InitSocketDir dir;
  tarvex::test::TempDir elsewhere;
  std::string name = unique_name("where");
  struct Case {
    const char* what;
    int fd;
  } cases[] = {
      {"bound in another folder", bound_at(elsewhere.file(name))},
      {"bound in the folder under another name", bound_at(dir.file(name + "x"))},
      {"on the abstract name", create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM)},
      {"not bound", socket(AF_UNIX, SOCK_STREAM, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0) << strerror(errno);
    // Clears close-on-exec first, so the check after the refusal can tell whether the flag was set
    // on the way.
    ASSERT_EQ(fcntl(c.fd, F_SETFD, 0), 0);
    // Declared inside the loop, so the variable is removed at the end of the pass before the next
    // case sets it to its own descriptor.
    InitSocketVariable var(init_key(name), std::to_string(c.fd));
    errno = 0;
    EXPECT_EQ(get_init_socket(name.c_str()), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    EXPECT_EQ(fcntl(c.fd, F_GETFD) & FD_CLOEXEC, 0) << "a refused descriptor was changed";
    close(c.fd);
  }
  // An address that cannot be read: its errno, and the descriptor untouched.
  {
    // Bound exactly where it belongs, so the failing address query is the sole reason for a
    // refusal.
    int fd = bound_at(dir.file(name));
    ASSERT_GE(fd, 0);
    InitSocketVariable var(init_key(name), std::to_string(fd));
    ScopedCall fail(
        &tarvex::sys::Calls::getsockname, +[](int, sockaddr*, socklen_t*) {
          errno = ENOBUFS;
          return -1;
        });
    errno = 0;
    EXPECT_EQ(get_init_socket(name.c_str()), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    // Closing a path-bound socket leaves its file behind, and a second bind to the same path would
    // fail with EADDRINUSE.
    unlink(dir.file(name).c_str());
  }
  // Bound in the folder it is taken; with the platform's /dev/socket as the
  // folder again, the same socket is refused.
  int here = bound_at(dir.file(name));
  ASSERT_GE(here, 0);
  InitSocketVariable var(init_key(name), std::to_string(here));
  EXPECT_EQ(get_init_socket(name.c_str()), here);
  // Only the folder changes between the two calls; the descriptor, the name and the variable stay
  // the same. The destructor of `dir` later sets the same value once more.
  tarvex::internal::init_socket_dir = tarvex::internal::kInitSocketDir;
  errno = 0;
  EXPECT_EQ(get_init_socket(name.c_str()), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  close(here);
}

TEST(InitSocketTest, MissingOrBadHandOver_ReturnsMinusOneWithItsErrnoAndOpensNothing) {
  int p[2];
  // Created without close-on-exec, so that the check near the end can show a flag set on a refused
  // descriptor.
  ASSERT_EQ(pipe(p), 0);
  int inet = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(inet, 0);
  int closed = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(closed, 0);
  close(closed);  // a number that names no open descriptor now

  struct Case {
    const char* what;
    const char* value;  // null: the variable is not set
    int err;
  } cases[] = {
      {"not set", nullptr, ENOENT},       {"empty", "", EINVAL},
      {"trailing letters", "7x", EINVAL}, {"a sign", "-3", EINVAL},
      {"leading space", " 5", EINVAL},    {"beyond int", "2147483648", EINVAL},
  };
  std::string name = unique_name("bad");
  std::string key = init_key(name);
  int before = open_fd_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<InitSocketVariable> var;
    // Held by pointer because the first case needs the variable absent. It is destroyed at the end
    // of each pass, so no value reaches the next case.
    if (c.value != nullptr) var = std::make_unique<InitSocketVariable>(key, c.value);
    errno = 0;
    EXPECT_EQ(get_init_socket(name.c_str()), -1);
    EXPECT_EQ(errno, c.err);
  }
  struct FdCase {
    const char* what;
    int fd;
    int err;
  } fd_cases[] = {
      {"closed descriptor", closed, EBADF},
      {"a pipe", p[0], ENOTSOCK},
      {"an IP socket", inet, ENOTSOCK},
  };
  for (const FdCase& c : fd_cases) {
    SCOPED_TRACE(c.what);
    InitSocketVariable var(key, std::to_string(c.fd));
    errno = 0;
    EXPECT_EQ(get_init_socket(name.c_str()), -1);
    EXPECT_EQ(errno, c.err);
  }
  // Counts over both loops together: no descriptor was opened and kept, and none of the refused
  // ones was closed.
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_EQ(fcntl(p[0], F_GETFD) & FD_CLOEXEC, 0) << "a refused descriptor was changed";

  errno = 0;
  EXPECT_EQ(get_init_socket(nullptr), -1);
  // A bad name gives EINVAL, not the ENOENT that a valid name without a variable gives.
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(get_init_socket(""), -1);
  EXPECT_EQ(errno, EINVAL);
  close(p[0]);
  close(p[1]);
  close(inet);
}

}  // namespace
