// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_FD_UTILS_H
#define TARVEX_FD_UTILS_H

#include <cstddef>

#include "tarvex_export.h"

// Descriptor and file helpers. All return 0 on success and -1 on failure, with
// errno as the failing system call left it; nothing is retried. Any thread may
// call them; each thread copies through a buffer of its own.
//
// Writes to a socket whose peer has gone fail with EPIPE and never raise
// SIGPIPE; a pipe whose reader has gone raises it unless the process ignores
// it. Files opened by path are close-on-exec from their open and closed again
// before the call returns.

/// Clears O_NONBLOCK in the descriptor's status flags.
TARVEX_API int set_blocking(int fd);
/// Sets O_NONBLOCK in the descriptor's status flags.
TARVEX_API int set_nonblock(int fd);
/// Writes all `len` bytes to `fd`, going on after short writes; `len` 0 writes
/// nothing. A failed write ends it with -1 at once (no retry, EINTR and EAGAIN
/// included), and so does a write that accepts nothing (errno EIO); bytes
/// written before stay written.
TARVEX_API int write_file(int fd, const void* data, size_t len);
/// Opens an existing file write-only (no create, no truncate), writes all
/// `len` bytes from offset 0 and closes it. An open failure is logged.
TARVEX_API int write_file(const char* path, const void* data, size_t len);
/// Copies from `src_fd` to `dst_fd` in blocks of at most 32768 bytes until end
/// of input; a short write fails. Neither descriptor is closed; both are left
/// at the offsets the reads and writes reached. Logs nothing.
TARVEX_API int copy_file(int src_fd, int dst_fd);
/// Copies the file `src_path` to `dst_path` (created or truncated, mode 0644
/// under the umask). Two names of the same file (the same path, a hard or a
/// symbolic link) give -1 with errno EINVAL and leave it untouched. Open
/// failures are logged; a failed copy leaves the destination as far as it was
/// written. Both descriptors are closed on every path.
TARVEX_API int copy_file(const char* src_path, const char* dst_path);

#endif  // TARVEX_FD_UTILS_H
