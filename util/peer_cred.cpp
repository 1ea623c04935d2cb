// SPDX-License-Identifier: Apache-2.0
#include <tarvex/peer_cred.h>

#include <errno.h>
#include <sys/socket.h>

#include "internal/sys_calls.h"

namespace {

// What the kernel reports as the user id of a socket that has no peer
// credentials: a connected socket that is no AF_UNIX socket. getsockopt
// succeeds for it, so the value itself is the only sign.
constexpr uid_t kNoCredentials = static_cast<uid_t>(-1);

}  // namespace

int get_peer_cred(int fd, pid_t* pid, uid_t* uid, gid_t* gid) {
  // A listening socket reports the credentials of the process that listens,
  // that is the daemon's own: only a connected stream socket has a peer whose
  // credentials mean anything.
  int type = 0;
  socklen_t type_len = sizeof type;
  if (tarvex::sys::calls.getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0) return -1;
  if (type != SOCK_STREAM && type != SOCK_SEQPACKET) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_storage peer;
  socklen_t peer_len = sizeof peer;
  if (tarvex::sys::calls.getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return -1;  // ENOTCONN: listening, or never connected
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (tarvex::sys::calls.getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  if (cred.uid == kNoCredentials) {
    errno = ENOTCONN;
    return -1;
  }
  if (pid != nullptr) *pid = cred.pid;
  if (uid != nullptr) *uid = cred.uid;
  if (gid != nullptr) *gid = cred.gid;
  return 0;
}

int check_peer_uid(int fd, const uid_t* allowed, size_t count) {
  if (allowed == nullptr && count != 0) {
    errno = EINVAL;
    return -1;
  }
  uid_t uid = 0;
  if (get_peer_cred(fd, nullptr, &uid, nullptr) != 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    if (allowed[i] == uid) return 0;
  }
  errno = EACCES;
  return -1;
}
