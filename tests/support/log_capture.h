// SPDX-License-Identifier: Apache-2.0
// Collects the library's log lines for the lifetime of the object: through the
// host log stand-in's sink, or, built against the platform's liblog, through
// its logger function. One capture at a time; safe when several threads log
// at once.
#ifndef TARVEX_TESTS_LOG_CAPTURE_H
#define TARVEX_TESTS_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

namespace tarvex::test {

struct LogLine {
  int prio;
  std::string tag;
  std::string text;  // exactly as formatted, trailing newline included
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  /// Only the texts, in order.
  std::vector<std::string> texts() const;
  void clear();

#if !defined(TARVEX_TEST_HOST_LOG)
  /// Called by the liblog logger function with one line.
  void add(int prio, const char* tag, const char* text);
#endif

 private:
  static void sink(int prio, const char* tag, const char* text, void* self);
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

/// The text of a log line about a failed call, as the library writes it:
/// `head` followed by " [errno(strerror)]\n".
std::string with_errno(const std::string& head, int err);

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_LOG_CAPTURE_H
