// SPDX-License-Identifier: Apache-2.0
// The log of DeviceFileHandler's failed opens. A device that stays absent is
// tried every reopen_delay ms for as long as it is absent; a line for each try
// would push other programs' lines out of the log. So a run of failed tries
// (from a failed start_open to the next successful open) logs its first
// failure, then at most one line a minute with the count since the line
// before, through a LineThrottle of the handler's own: one absent device does
// not hide another's first failure.
#ifndef TARVEX_HANDLERS_DEVICE_RETRY_LOG_H
#define TARVEX_HANDLERS_DEVICE_RETRY_LOG_H

class DeviceFileHandler;

namespace tarvex::internal {

// Logs (or counts) a failed try of start_open with error `err`.
void log_open_failure(const DeviceFileHandler* self, int err);
// The run of `self` is over: an open succeeded, or the handler goes away.
void end_retry_run(const DeviceFileHandler* self);
// True for a DeviceLineHandler: as one of the newer classes it logs its
// successful opens at info priority; DeviceFileHandler itself logs them at
// error, as it always has.
bool is_line_device(const DeviceFileHandler* self);

}  // namespace tarvex::internal

#endif  // TARVEX_HANDLERS_DEVICE_RETRY_LOG_H
