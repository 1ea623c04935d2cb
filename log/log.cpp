// SPDX-License-Identifier: Apache-2.0
#include <tarvex/log.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "log/log_internal.h"

namespace {

// A value outside the enum's range, possible through a cast, goes out as an error rather than as
// the nearest end of the range: one above kFatal becomes kError.
int clamp_priority(LogPriority prio) {
  const int p = static_cast<int>(prio);
  return p >= static_cast<int>(LogPriority::kVerbose) && p <= static_cast<int>(LogPriority::kFatal)
             ? p
             : static_cast<int>(LogPriority::kError);
}

// Formatted here rather than passed on as a va_list: the platform's log takes
// a va_list too, but the host stand-in offers only the variadic call.
__attribute__((format(printf, 3, 0))) int vlog(LogPriority prio, const char* tag, const char* fmt,
                                               va_list args) {
  if (fmt == nullptr) return -EINVAL;
  // Named, so it lives until vlog returns and restores errno after both the formatting and the
  // print.
  const tarvex::ErrnoKeeper keep;
  char line[kLogLineMax + 1];
  va_list copy;
  va_copy(copy, args);
  // A longer text is cut to kLogLineMax bytes plus the terminator. After a formatting failure the
  // buffer can't be relied on, so an empty line is logged instead.
  if (vsnprintf(line, sizeof line, fmt, copy) < 0) line[0] = '\0';
  va_end(copy);
  // Passed through "%s" because the finished text may itself hold a percent sign, which must not
  // be expanded again.
  return __android_log_print(clamp_priority(prio), tag != nullptr ? tag : "tarvex", "%s", line);
}

}  // namespace

int tarvex_log(LogPriority prio, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int result = vlog(prio, tag, fmt, args);
  va_end(args);
  return result;
}

// C++ can't forward "..." to another function, so each method opens its own va_list and hands it
// to vlog.
#define TARVEX_LOG_TAG_CALL(name, prio)                          \
  int LogTag::name(const char* fmt, ...) const {                 \
    va_list args;                                                \
    va_start(args, fmt);                                         \
    const int result = vlog(LogPriority::prio, tag_, fmt, args); \
    va_end(args);                                                \
    return result;                                               \
  }

TARVEX_LOG_TAG_CALL(verbose, kVerbose)
TARVEX_LOG_TAG_CALL(debug, kDebug)
TARVEX_LOG_TAG_CALL(info, kInfo)
TARVEX_LOG_TAG_CALL(warn, kWarn)
TARVEX_LOG_TAG_CALL(error, kError)
TARVEX_LOG_TAG_CALL(fatal, kFatal)
