// SPDX-License-Identifier: Apache-2.0
#include "handlers/device_retry_log.h"

#include <string.h>

#include <tarvex/device_file_handler.h>
#include "internal/throttle.h"
#include "log/log_internal.h"

namespace tarvex::internal {
namespace {

// Beside the handlers, whose layout is fixed; shared by the loops of every
// thread. Never destroyed: handlers may outlive statics.
ThrottleTable& retry_runs() {
  static ThrottleTable* table = new ThrottleTable;
  return *table;
}

}  // namespace

void log_open_failure(const DeviceFileHandler* self, int err) {
  unsigned int held = 0;
  bool first = true;
  if (!retry_runs().admit(self, &held, &first)) return;
  if (first) {
    TARVEX_LOG("%s: open %s failed [%d(%s)]\n", "start_open", self->path.c_str(), err,
               strerror(err));
  } else {
    // The count takes in the failure of this line.
    TARVEX_LOG("%s: open %s failed [%d(%s)] %u times since the last line\n", "start_open",
               self->path.c_str(), err, strerror(err), held + 1);
  }
}

void end_retry_run(const DeviceFileHandler* self) {
  retry_runs().forget(self);
}

}  // namespace tarvex::internal
