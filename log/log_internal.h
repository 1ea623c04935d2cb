// SPDX-License-Identifier: Apache-2.0
// The library's one way into the Android log: every line goes out at error
// priority under the tag "libtarvex". On Android __android_log_print comes from
// the system's liblog; on a host from our stand-in (log/host). It stays an
// undefined symbol of libtarvex.so either way.
#ifndef TARVEX_LOG_INTERNAL_H
#define TARVEX_LOG_INTERNAL_H

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

namespace tarvex {
constexpr int kLogPriorityError = 6;  // ANDROID_LOG_ERROR
constexpr const char* kLogTag = "libtarvex";
}  // namespace tarvex

/// Logs one line; the format carries its own trailing newline. Callers read
/// errno into the arguments, so the log may change errno afterwards.
#define TARVEX_LOG(...) \
  __android_log_print(::tarvex::kLogPriorityError, ::tarvex::kLogTag, __VA_ARGS__)

#endif  // TARVEX_LOG_INTERNAL_H
