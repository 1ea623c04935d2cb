// SPDX-License-Identifier: Apache-2.0
#include "log_capture.h"

#include <atomic>
#include <cstring>

#if defined(TARVEX_TEST_HOST_LOG)
#include "host_log.h"
#else
#include <android/log.h>
#endif

namespace tarvex::test {

#if defined(TARVEX_TEST_HOST_LOG)

// The host stand-in hands every line to a sink with a context pointer.
LogCapture::LogCapture() {
  tarvex_host_log_set_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture() {
  tarvex_host_log_set_sink(nullptr, nullptr);
}

#else

// The platform's liblog: a process-wide logger function without a context,
// so the capture in place is a global. The library's lines have passed
// liblog's own formatting and priority filter when they get here.
namespace {

std::atomic<LogCapture*> g_capture{nullptr};

#if defined(TARVEX_LIBLOG_LOGGER_DATA)
// The logger interface of Debian's liblog (platform 29): data and text apart.
void capture_logger(const __android_logger_data* data, const char* message) {
  LogCapture* capture = g_capture.load();
  if (capture != nullptr) capture->add(data->priority, data->tag, message);
}
void restore_default_logger() {
  __android_log_set_logger(__android_log_stderr_logger);
}
#else
// The logger interface of the platform since 30: one message struct.
void capture_logger(const __android_log_message* message) {
  LogCapture* capture = g_capture.load();
  if (capture != nullptr) capture->add(message->priority, message->tag, message->message);
}
void restore_default_logger() {
#if defined(__ANDROID__)
  __android_log_set_logger(__android_log_logd_logger);
#else
  __android_log_set_logger(__android_log_stderr_logger);
#endif
}
#endif

}  // namespace

LogCapture::LogCapture() {
  g_capture.store(this);
  __android_log_set_logger(capture_logger);
}

LogCapture::~LogCapture() {
  restore_default_logger();
  g_capture.store(nullptr);
}

void LogCapture::add(int prio, const char* tag, const char* text) {
  sink(prio, tag, text, this);
}

#endif

void LogCapture::sink(int prio, const char* tag, const char* text, void* self) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->lines_.push_back({prio, tag != nullptr ? tag : "", text != nullptr ? text : ""});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.text);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::string with_errno(const std::string& head, int err) {
  return head + " [" + std::to_string(err) + "(" + strerror(err) + ")]\n";
}

}  // namespace tarvex::test
