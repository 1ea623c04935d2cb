#ifndef TARVEX_FD_UTILS_H
#define TARVEX_FD_UTILS_H

#include <cstddef>

#include "tarvex_export.h"

// Descriptor and file helpers. All return 0 on success and -1 on failure, with
// errno as the failing system call left it; nothing is retried. Any thread may
// call them; each thread copies through a buffer of its own.

/// Clears O_NONBLOCK in the descriptor's status flags.
TARVEX_API int set_blocking(int fd);
/// Sets O_NONBLOCK in the descriptor's status flags.
TARVEX_API int set_nonblock(int fd);
/// Writes all `len` bytes to `fd`, going on after short writes. A write that
/// fails, or that accepts nothing, ends it with -1.
TARVEX_API int write_file(int fd, const void* data, size_t len);
/// Opens an existing file write-only (no create, no truncate), writes all
/// `len` bytes from offset 0 and closes it. An open failure is logged.
TARVEX_API int write_file(const char* path, const void* data, size_t len);
/// Copies from `src_fd` to `dst_fd` until end of input; a short write fails.
/// Neither descriptor is closed.
TARVEX_API int copy_file(int src_fd, int dst_fd);
/// Copies the file `src_path` to `dst_path` (created or truncated, mode 0644).
/// Two names of the same file give -1 (EINVAL) and leave it untouched. Open
/// failures are logged.
TARVEX_API int copy_file(const char* src_path, const char* dst_path);

#endif  // TARVEX_FD_UTILS_H
