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

extern "C" {

/// A socket connected to `name`, or -1 (EINVAL for a null name).
TARVEX_API int connect_local_abstract_socket(const char* name, int type);
/// A socket bound to `name` and listening with a backlog of SOMAXCONN (which
/// the kernel caps at net.core.somaxconn, 4096 on current Linux): a burst of
/// clients connecting before the next accept is queued, not refused. -1
/// (EINVAL for a null name) on failure.
TARVEX_API int create_listening_local_abstract_socket(const char* name, int type);

}  // extern "C"

#endif  // TARVEX_LOCAL_SOCKET_H
