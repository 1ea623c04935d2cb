// SPDX-License-Identifier: Apache-2.0
#include <tarvex/fd_utils.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>

#include "internal/sys_calls.h"
#include "log/log_internal.h"

namespace {

constexpr size_t kCopyBufferSize = 32768;

// Each thread has its own copy buffer, so copies on different threads cannot
// overwrite each other's blocks. It is allocated on a thread's first copy and
// freed when the thread ends, so threads that never copy pay nothing for it.
thread_local std::unique_ptr<unsigned char[]> copy_buffer_storage;

unsigned char* thread_copy_buffer() {
  if (!copy_buffer_storage) copy_buffer_storage.reset(new unsigned char[kCopyBufferSize]);
  return copy_buffer_storage.get();
}

int change_nonblock(int fd, bool nonblock) {
  int flags = tarvex::sys::calls.fcntl(fd, F_GETFL, 0);
  if (flags == -1) return -1;
  flags = nonblock ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (tarvex::sys::calls.fcntl(fd, F_SETFL, flags) < 0) return -1;
  return 0;
}

// `not_socket` is true for a file opened by path, which is never a socket;
// a socket whose peer has gone gives EPIPE, never SIGPIPE.
int write_all(int fd, const void* data, size_t len, bool not_socket) {
  const unsigned char* next = static_cast<const unsigned char*>(data);
  size_t left = len;
  while (left > 0) {
    ssize_t n = tarvex::sys::write_quietly(fd, next, left, &not_socket);
    if (n < 0) return -1;
    if (n == 0) {
      // No progress: repeating the same write could go on for ever.
      errno = EIO;
      return -1;
    }
    next += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int copy_blocks(int src_fd, int dst_fd, bool dst_not_socket) {
  unsigned char* copy_buffer = thread_copy_buffer();
  for (;;) {
    ssize_t n = tarvex::sys::calls.read(src_fd, copy_buffer, kCopyBufferSize);
    if (n < 0) return -1;
    if (n == 0) return 0;
    ssize_t m =
        tarvex::sys::write_quietly(dst_fd, copy_buffer, static_cast<size_t>(n), &dst_not_socket);
    if (m == n) continue;
    // A short write is a failure and the rest of the block is not retried;
    // its cause stays unknown, so the caller reads EIO, not an older errno.
    if (m >= 0) errno = EIO;
    return -1;
  }
}

}  // namespace

int set_blocking(int fd) {
  return change_nonblock(fd, false);
}

int set_nonblock(int fd) {
  return change_nonblock(fd, true);
}

int write_file(int fd, const void* data, size_t len) {
  return write_all(fd, data, len, false);
}

int write_file(const char* path, const void* data, size_t len) {
  int fd = tarvex::sys::calls.open(path, O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    TARVEX_LOG("%s: open %s failed %d [%d(%s)]\n", "write_file", path, errno, errno,
               strerror(errno));
    return -1;
  }
  int result = write_all(fd, data, len, true);
  tarvex::sys::close_keeping_errno(fd);
  return result;
}

int copy_file(int src_fd, int dst_fd) {
  return copy_blocks(src_fd, dst_fd, false);
}

int copy_file(const char* src_path, const char* dst_path) {
  int src = tarvex::sys::calls.open(src_path, O_RDONLY | O_CLOEXEC, 0);
  if (src < 0) {
    TARVEX_LOG("%s: open source file %s failed [%d(%s)]\n", "copy_file", src_path, errno,
               strerror(errno));
    return -1;
  }

  // Opening the destination truncates it; when it names the source (the same
  // path, a hard link or a symbolic link) that would destroy the data to copy.
  struct stat src_stat;
  if (tarvex::sys::calls.fstat(src, &src_stat) != 0) {
    tarvex::sys::close_keeping_errno(src);
    return -1;
  }
  struct stat dst_stat;
  if (tarvex::sys::calls.stat(dst_path, &dst_stat) == 0 && dst_stat.st_dev == src_stat.st_dev &&
      dst_stat.st_ino == src_stat.st_ino) {
    tarvex::sys::calls.close(src);
    errno = EINVAL;
    return -1;
  }

  int dst = tarvex::sys::calls.open(dst_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (dst < 0) {
    TARVEX_LOG("%s: open dest file %s failed [%d(%s)]\n", "copy_file", dst_path, errno,
               strerror(errno));
    tarvex::sys::close_keeping_errno(src);
    return -1;
  }

  int result = copy_blocks(src, dst, true);
  tarvex::sys::close_keeping_errno(dst);
  tarvex::sys::close_keeping_errno(src);
  return result;
}
