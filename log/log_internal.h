// SPDX-License-Identifier: Apache-2.0
// The library's one way into the Android log: every line goes out at error
// priority under the tag "libtarvex". On Android __android_log_print comes from
// the system's liblog; on a host from our stand-in (log/host). It stays an
// undefined symbol of libtarvex.so either way.
#ifndef TARVEX_LOG_INTERNAL_H
#define TARVEX_LOG_INTERNAL_H

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#include <errno.h>

namespace tarvex {
constexpr int kLogPriorityError = 6;  // ANDROID_LOG_ERROR
constexpr const char* kLogTag = "libtarvex";

// Puts errno back when the full expression that made it ends: a log line
// never changes what the caller of a failed operation reads from errno.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};
}  // namespace tarvex

/// Logs one line; the format carries its own trailing newline. errno is the
/// same after the line as before it, so a site reads errno in its arguments
/// and returns straight after.
#define TARVEX_LOG(...)     \
  (::tarvex::ErrnoKeeper(), \
   __android_log_print(::tarvex::kLogPriorityError, ::tarvex::kLogTag, __VA_ARGS__))

#endif  // TARVEX_LOG_INTERNAL_H
