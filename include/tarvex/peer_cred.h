// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_PEER_CRED_H
#define TARVEX_PEER_CRED_H

#include <sys/types.h>

#include <cstddef>

#include "tarvex_export.h"

// Who is at the other end of a local socket. Abstract sockets have no file
// permissions, so a daemon that serves one decides per connection whom it
// talks to. The kernel records the peer's credentials when the connection is
// made (connect(2) or socketpair(2)); they cannot be forged by the peer and
// stay those of that moment even if the peer changes its ids later.

/// Reads the credentials of the peer of the connected AF_UNIX socket `fd` with
/// SO_PEERCRED into the pointers that are not null: 0, or -1 with nothing
/// written and errno from getsockopt(2) (ENOTSOCK for a descriptor that is no
/// socket, EBADF, ...), EINVAL for a socket that is not connection-oriented
/// (SOCK_STREAM or SOCK_SEQPACKET), or ENOTCONN for one that has no peer: a
/// listening socket (whose SO_PEERCRED would name the daemon itself), one
/// never connected, or one that is not AF_UNIX. A peer in another pid
/// namespace reads as pid 0. Logs nothing.
TARVEX_API int get_peer_cred(int fd, pid_t* pid, uid_t* uid, gid_t* gid);

/// 0 when the peer of `fd` runs as one of the `count` user ids at `allowed`;
/// -1 with errno EACCES when it does not (an empty list allows nobody), EINVAL
/// when `allowed` is null with a nonzero count, or the errno of a failed
/// credential read. Logs nothing: refusing is the caller's to report.
TARVEX_API int check_peer_uid(int fd, const uid_t* allowed, size_t count);

#endif  // TARVEX_PEER_CRED_H
