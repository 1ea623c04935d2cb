// SPDX-License-Identifier: Apache-2.0
#include "handlers/device_retry_log.h"

#include <string.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include <tarvex/device_file_handler.h>
#include "internal/throttle.h"
#include "log/log_internal.h"

namespace tarvex::internal {
namespace {

// The throttles of the runs under way sit in this table beside the handlers,
// whose layout is fixed; a handler leaves it when an open succeeds and when it
// is destroyed. Handlers of several loops (threads) share the table, hence the
// lock; it is taken only on failed and successful opens and on destruction,
// never while reading.
struct RetryRuns {
  std::mutex lock;
  std::unordered_map<const DeviceFileHandler*, std::unique_ptr<LineThrottle>> runs;
};

RetryRuns& retry_runs() {
  static RetryRuns* table = new RetryRuns;  // never destroyed: handlers may outlive statics
  return *table;
}

}  // namespace

void log_open_failure(const DeviceFileHandler* self, int err) {
  unsigned int held = 0;
  bool admit = false;
  {
    RetryRuns& t = retry_runs();
    std::lock_guard<std::mutex> hold(t.lock);
    std::unique_ptr<LineThrottle>& run = t.runs[self];
    if (run == nullptr) run = std::make_unique<LineThrottle>();
    admit = run->admit(&held);
  }
  if (!admit) return;
  if (held == 0) {
    TARVEX_LOG("%s: open %s failed [%d(%s)]\n", "start_open", self->path.c_str(), err,
               strerror(err));
  } else {
    // The count takes in the failure of this line.
    TARVEX_LOG("%s: open %s failed [%d(%s)] %u times since the last line\n", "start_open",
               self->path.c_str(), err, strerror(err), held + 1);
  }
}

void end_retry_run(const DeviceFileHandler* self) {
  RetryRuns& t = retry_runs();
  std::lock_guard<std::mutex> hold(t.lock);
  t.runs.erase(self);
}

}  // namespace tarvex::internal
