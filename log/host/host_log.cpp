// SPDX-License-Identifier: Apache-2.0
#include "host_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Lines that standard error could not take without blocking: all of them,
// and the ones not yet reported by a notice line.
unsigned long long g_dropped_total = 0;
unsigned long long g_dropped_unreported = 0;

// Writes what `fd` takes of `p` without waiting; false when it takes nothing.
// `p` is cut only where a full pipe took part of a line longer than PIPE_BUF.
bool write_some(int fd, bool socket, const char* p, size_t left) {
  bool wrote = false;
  while (left > 0) {
    ssize_t n = socket ? ::send(fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    wrote = true;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return wrote;
}

// Writes `line` to standard error, or drops it when standard error would
// block (a pipe or terminal nobody reads): the platform's log never stalls its
// callers, and neither does this one. Standard error's own file description is
// shared with other processes, so its flags are left alone: a pipe, terminal
// or other character device is written through a description of its own
// opened non-blocking for this one line (without /proc, only when poll says it
// has room); a socket with MSG_DONTWAIT; a file (which never waits for a
// reader) directly. A pipe or
// device is written only while poll reports a reader left, so that a pipe
// whose reader has gone drops the line instead of raising SIGPIPE.
bool write_line(const std::string& line) {
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  if (S_ISSOCK(st.st_mode)) return write_some(STDERR_FILENO, true, line.data(), line.size());
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    return write_some(STDERR_FILENO, false, line.data(), line.size());
  }
  int fd = STDERR_FILENO;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A terminal nobody reads fills up as a pipe does, and poll's room may be
    // less than the line: a blocking write would wait for the reader.
    fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fd = STDERR_FILENO;  // no /proc: poll says whether there is room
  }
  // No room, or nobody left to read (a write would raise SIGPIPE).
  pollfd one = {fd, POLLOUT, 0};
  bool wrote = false;
  if (::poll(&one, 1, 0) == 1 && (one.revents & POLLOUT) != 0 &&
      (one.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
    wrote = write_some(fd, false, line.data(), line.size());
  }
  if (fd != STDERR_FILENO) ::close(fd);
  return wrote;
}

}  // namespace

extern "C" unsigned long long tarvex_host_log_dropped(void) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return g_dropped_total;
}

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
    if (g_dropped_unreported != 0) {
      char notice[160];
      snprintf(notice, sizeof notice,
               "%s.%03ld %5d %5ld W %s: %llu lines dropped: standard error was full\n", stamp,
               now.tv_nsec / 1000000L, static_cast<int>(getpid()),
               static_cast<long>(syscall(SYS_gettid)), "libtarvex_log", g_dropped_unreported);
      if (write_line(notice)) g_dropped_unreported = 0;
    }
    if (g_dropped_unreported != 0 || !write_line(line)) {
      ++g_dropped_total;
      ++g_dropped_unreported;
    }
  }
  errno = saved_errno;
  return static_cast<int>(text.size());
}
