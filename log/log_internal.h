// SPDX-License-Identifier: Apache-2.0
// The library's one way into the Android log, under the tag "libtarvex". The
// lines of the older handler classes go out at error priority (TARVEX_LOG);
// the serving layer and the newer classes pick theirs (TARVEX_LOG_AT). On
// Android __android_log_print comes from the system's liblog; on a host from
// our stand-in (log/host). It stays an undefined symbol of libtarvex.so either
// way.
#ifndef TARVEX_LOG_INTERNAL_H
#define TARVEX_LOG_INTERNAL_H

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#include <errno.h>

namespace tarvex {
constexpr int kLogPriorityInfo = 4;   // ANDROID_LOG_INFO
constexpr int kLogPriorityWarn = 5;   // ANDROID_LOG_WARN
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

/// As TARVEX_LOG, at the priority given (kLogPriorityInfo for a success,
/// kLogPriorityWarn for a refusal, kLogPriorityError for a failure).
#define TARVEX_LOG_AT(prio, ...) \
  (::tarvex::ErrnoKeeper(), __android_log_print((prio), ::tarvex::kLogTag, __VA_ARGS__))
#define TARVEX_LOG_INFO(...) TARVEX_LOG_AT(::tarvex::kLogPriorityInfo, __VA_ARGS__)
#define TARVEX_LOG_WARN(...) TARVEX_LOG_AT(::tarvex::kLogPriorityWarn, __VA_ARGS__)

#endif  // TARVEX_LOG_INTERNAL_H
