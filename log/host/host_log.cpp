// SPDX-License-Identifier: Apache-2.0
#include "host_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Serialises the sink calls and the writes to standard error. Recursive, so
// that a sink may change the sink (or a nested line reach standard error) on
// its own thread without deadlock.
std::recursive_mutex g_mutex;
tarvex_host_log_sink g_sink = nullptr;
void* g_sink_context = nullptr;
// Set while this thread runs the sink: a line logged from inside it (by the
// sink itself, or by library code it calls) goes to standard error, so that a
// sink that logs cannot recurse into itself.
thread_local bool t_in_sink = false;

char priority_letter(int prio) {
  // Android's priorities: 2 verbose, 3 debug, 4 info, 5 warn, 6 error, 7 fatal.
  static const char kLetters[] = "??VDIWEFS";
  return prio >= 0 && prio <= 8 ? kLetters[prio] : '?';
}

// Writes all of `line` with as few write(2) calls as the kernel allows, so
// lines from several processes sharing stderr stay whole.
void write_all(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" void tarvex_host_log_set_sink(tarvex_host_log_sink sink, void* context) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_sink = sink;
  g_sink_context = context;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  int saved_errno = errno;
  if (tag == nullptr) tag = "";
  if (fmt == nullptr) fmt = "";

  char small[512];
  std::string text;
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) {
    text = fmt;
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    va_start(args, fmt);
    vsnprintf(&text[0], text.size(), fmt, args);
    va_end(args);
    text.resize(static_cast<size_t>(n));
  }

  if (!t_in_sink) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_sink != nullptr) {
      t_in_sink = true;
      g_sink(prio, tag, text.c_str(), g_sink_context);
      t_in_sink = false;
      errno = saved_errno;
      return static_cast<int>(text.size());
    }
  }

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &local);

  char head[96];
  snprintf(head, sizeof head, "%s.%03ld %5d %5ld %c ", stamp, now.tv_nsec / 1000000L,
           static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)),
           priority_letter(prio));
  std::string line = head;
  line += tag;
  line += ": ";
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    write_all(line);
  }
  errno = saved_errno;
  return static_cast<int>(text.size());
}
