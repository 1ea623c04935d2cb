// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_LOG_H
#define TARVEX_LOG_H

#include "tarvex_export.h"

/// A daemon's own log lines, in the same log as the library's: Android's log
/// on a device (logcat shows them), the host stand-in's standard error (or the
/// system's liblog) elsewhere, so one stream shows both in order.
///
///   static const LogTag kLog("gnssd");
///   kLog.info("listening on @%s", name);
///   kLog.warn("client %d refused: %s", fd, strerror(err));
///
/// The format is checked by the compiler as printf's. A line needs no trailing
/// newline. Each call formats into a buffer of its own and makes one call of
/// the platform's log, so lines from several threads never interleave; a line
/// longer than kLogLineMax bytes is cut there. Lines below the platform's log
/// level (on a device the log.tag properties; Debian's liblog drops verbose
/// and debug by default) are dropped by it. errno is the same after a call as
/// before it. Any thread; no lock
/// of the library is held while the platform's log runs.
///
/// The library's own lines: those of the serving layer (LocalServer,
/// SignalEvents, LoopPost) and of the newer classes go out at the priority
/// that fits (info for a success, warning for a refusal, error for a failure);
/// the older handler classes log every line at error, as they always have.
enum class LogPriority : int {
  kVerbose = 2,  // ANDROID_LOG_VERBOSE
  kDebug = 3,
  kInfo = 4,
  kWarn = 5,
  kError = 6,
  kFatal = 7,  // only a priority: the call does not end the process
};

/// The longest line, in bytes without the terminating NUL: the platform's log
/// formats every line into a buffer of 1024 bytes and cuts it there, so a
/// line is cut at the same length on a host too.
constexpr int kLogLineMax = 1023;

/// Logs one line at `prio` under `tag` (null: "tarvex"). Returns what the
/// platform's log returned (negative on failure), or -EINVAL for a null
/// format. A priority outside verbose..fatal is logged at error.
TARVEX_API int tarvex_log(LogPriority prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/// A tag and the six priorities as calls. Holds only the pointer: the tag's
/// text must outlive the object (a string literal does). Copyable; any thread.
class TARVEX_API LogTag {
 public:
  constexpr explicit LogTag(const char* tag) : tag_(tag) {}

  const char* tag() const { return tag_; }

  int verbose(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  int debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  int info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  int warn(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  int error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  int fatal(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  const char* tag_;
};

#endif  // TARVEX_LOG_H
