// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_DEVICE_WATCH_H
#define TARVEX_DEVICE_WATCH_H

#include "tarvex_export.h"

class DeviceFileHandler;

/// Opt-in: while the device of `handler` is absent, wait for it to appear in
/// its folder instead of trying to open it every reopen_delay ms, so an
/// absent device costs no wake-ups at all.
///
///   DeviceLineHandler rx("/dev/ttyACM0", &loop, true);
///   watch_device_folder(&rx, true);
///   rx.start_open(false, true);  // absent: sleeps until /dev/ttyACM0 appears
///
/// With the watch on, a failed open of start_open() (its retries included)
/// that found no such file, or no permission to open it, watches the path's
/// folder (inotify) instead of arming the retry timer; a file of that name
/// created, moved in or changed in its permissions there makes the handler
/// try at once, with the arguments of the last start_open. Other failures,
/// and a folder that cannot be watched (absent itself, out of inotify
/// instances or watches), take the retry timer as before, as does a device
/// that appears while the watch is being set up. Other files coming and going
/// in the same folder wake the loop but make no try.
///
/// The watch costs one descriptor (close-on-exec) while the device is
/// absent, and none otherwise. Every open operation and the handler's
/// destructor end a wait under way. Loop thread of the handler only. Returns
/// 0, or -1 with errno EINVAL for a null handler.
TARVEX_API int watch_device_folder(DeviceFileHandler* handler, bool on);

#endif  // TARVEX_DEVICE_WATCH_H
