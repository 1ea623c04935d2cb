// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_LOCAL_SOCKET_H
#define TARVEX_LOCAL_SOCKET_H

#include "tarvex_export.h"

// Unix-domain sockets named in the Linux abstract namespace. The address is
// the name's bytes behind one zero byte, without a trailing zero; names are at
// most 107 bytes (a longer one gives -1 with ENAMETOOLONG before any socket
// exists). `type` goes to socket(2) with SOCK_CLOEXEC added (SOCK_STREAM,
// possibly with SOCK_NONBLOCK): the socket is close-on-exec from its creation.
// The socket returned belongs to the caller; on failure none is left open.
// Abstract sockets have no file permissions: any local process may connect.
// A daemon started by init may instead take the filesystem socket init made
// for it (get_init_socket), which its file's mode and SELinux label guard.

extern "C" {

/// A socket connected to `name`, or -1 (EINVAL for a null name).
TARVEX_API int connect_local_abstract_socket(const char* name, int type);
/// A socket bound to `name` and listening with a backlog of SOMAXCONN (which
/// the kernel caps at net.core.somaxconn, 4096 on current Linux): a burst of
/// clients connecting before the next accept is queued, not refused. -1
/// (EINVAL for a null name) on failure.
TARVEX_API int create_listening_local_abstract_socket(const char* name, int type);

/// The socket that Android's init created for this service under `name` (a
/// `socket <name> ...` line of the service's .rc file), found the way init
/// hands it over: its descriptor number in the environment variable
/// ANDROID_SOCKET_<name>, where each character of `name` that is not an ASCII
/// letter or digit reads as '_'. As the platform's own reader does, only a
/// Unix-domain socket bound at /dev/socket/<name> is taken: a number reused
/// since for another socket, or inherited with the variable by a child that
/// did not get the descriptor, is refused rather than served. The socket is
/// made close-on-exec and belongs to the caller; it is listening only when
/// the .rc line's type ends in "+listen" (LocalServer::adopt listens on it
/// otherwise). Reads the environment: call it at start-up, before threads
/// that may change the environment. -1 with errno: EINVAL for a null or empty
/// name or a value that is not a plain decimal descriptor number, ENOENT when
/// the variable is not set (not started by init: make a socket of your own),
/// EBADF when the descriptor is not open, ENOTSOCK when it is not a Unix-domain
/// socket, EADDRNOTAVAIL when it is one but not bound at /dev/socket/<name>
/// (else from getsockname).
/// A refused descriptor is left as it was.
TARVEX_API int get_init_socket(const char* name);

}  // extern "C"

#endif  // TARVEX_LOCAL_SOCKET_H
