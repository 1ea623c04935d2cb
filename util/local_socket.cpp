// SPDX-License-Identifier: Apache-2.0
#include <tarvex/local_socket.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "internal/socket_dir.h"
#include "internal/sys_calls.h"

#if defined(TARVEX_SYS_SEAM)
namespace tarvex::internal {
const char* init_socket_dir = kInitSocketDir;
}  // namespace tarvex::internal
#endif

namespace {

// sun_path less the leading zero byte that selects the abstract namespace.
constexpr size_t kMaxNameLength = sizeof(sockaddr_un::sun_path) - 1;
// The kernel's own limit (it caps the value at net.core.somaxconn): a burst of
// local clients connecting before the daemon's next accept all get in.
constexpr int kListenBacklog = SOMAXCONN;
constexpr const char kInitSocketPrefix[] = "ANDROID_SOCKET_";

// Creates the socket and fills in the abstract address of `name`. Returns the
// socket, or -1 with no socket left open.
int make_socket(const char* name, int type, sockaddr_un* addr, socklen_t* addr_len) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  size_t len = strlen(name);
  if (len > kMaxNameLength) {
    errno = ENAMETOOLONG;
    return -1;
  }

  // Close-on-exec from its creation: a helper program the daemon starts must
  // not inherit its listener or its connections.
  int s = tarvex::sys::calls.socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (s == -1) return -1;

  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  addr->sun_path[0] = '\0';
  memcpy(addr->sun_path + 1, name, len);
  // No trailing zero byte is counted: the abstract name is the name's bytes.
  *addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  return s;
}

// A descriptor number as init writes it: decimal digits only, within int.
int parse_fd(const char* s) {
  if (*s == '\0') return -1;
  long v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return -1;
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) return -1;
  }
  return static_cast<int>(v);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 when `fd` is bound at <init's socket folder>/<name>, where init binds the
// socket of a `socket <name> ...` line, 0 when not, -1 with errno when its
// address cannot be read. A number that init's variable names but that this
// process has since reused for another Unix socket (or a child that inherited
// the variable without the descriptor) gives 0.
int bound_where_init_binds(int fd, const char* name) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (tarvex::sys::calls.getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  size_t path_room = offsetof(sockaddr_un, sun_path);
  if (len <= path_room || addr.sun_path[0] == '\0') return 0;  // unbound, or abstract
  std::string path(addr.sun_path, strnlen(addr.sun_path, len - path_room));
  std::string expected = std::string(tarvex::internal::socket_dir()) + "/" + name;
  return path == expected ? 1 : 0;
}

}  // namespace

extern "C" int get_init_socket(const char* name) {
  if (name == nullptr || *name == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::string key = kInitSocketPrefix;
  for (const char* p = name; *p != '\0'; ++p) key += is_ascii_alnum(*p) ? *p : '_';
  const char* value = getenv(key.c_str());
  if (value == nullptr) {
    errno = ENOENT;
    return -1;
  }
  int fd = parse_fd(value);
  if (fd < 0) {
    errno = EINVAL;
    return -1;
  }
  int flags = tarvex::sys::calls.fcntl(fd, F_GETFD, 0);
  if (flags == -1) return -1;  // EBADF: the number names no open descriptor
  int domain = 0;
  socklen_t len = sizeof domain;
  if (tarvex::sys::calls.getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -1;
  if (domain != AF_UNIX) {
    errno = ENOTSOCK;
    return -1;
  }
  int bound_there = bound_where_init_binds(fd, name);
  if (bound_there != 1) {
    if (bound_there == 0) errno = EADDRNOTAVAIL;
    return -1;
  }
  // init leaves it inheritable for us; our own children must not get it.
  if ((flags & FD_CLOEXEC) == 0 &&
      tarvex::sys::calls.fcntl(fd, F_SETFD, static_cast<long>(flags | FD_CLOEXEC)) == -1) {
    return -1;
  }
  return fd;
}

namespace {

// A socket for `name` on which `step` (connect, or bind and listen) has
// succeeded, or -1 with the failing call's errno and no socket left open.
template <typename Step>
int socket_with(const char* name, int type, Step step) {
  sockaddr_un addr;
  socklen_t addr_len;
  int s = make_socket(name, type, &addr, &addr_len);
  if (s == -1) return -1;
  if (!step(s, reinterpret_cast<const sockaddr*>(&addr), addr_len)) {
    tarvex::sys::close_keeping_errno(s);
    return -1;
  }
  return s;
}

}  // namespace

extern "C" int connect_local_abstract_socket(const char* name, int type) {
  return socket_with(name, type, [](int s, const sockaddr* addr, socklen_t len) {
    return tarvex::sys::calls.connect(s, addr, len) == 0;
  });
}

extern "C" int create_listening_local_abstract_socket(const char* name, int type) {
  return socket_with(name, type, [](int s, const sockaddr* addr, socklen_t len) {
    return tarvex::sys::calls.bind(s, addr, len) == 0 &&
           tarvex::sys::calls.listen(s, kListenBacklog) == 0;
  });
}
