// SPDX-License-Identifier: Apache-2.0
#include "log_capture.h"

#include <cstring>

#include "host_log.h"

namespace tarvex::test {

LogCapture::LogCapture() {
  tarvex_host_log_set_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture() {
  tarvex_host_log_set_sink(nullptr, nullptr);
}

void LogCapture::sink(int prio, const char* tag, const char* text, void* self) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->lines_.push_back({prio, tag, text});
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
