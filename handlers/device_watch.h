// SPDX-License-Identifier: Apache-2.0
// The device handler's side of the folder watch (handlers/device_watch.cpp):
// the three points where DeviceFileHandler hands over to it.
#ifndef TARVEX_HANDLERS_DEVICE_WATCH_H
#define TARVEX_HANDLERS_DEVICE_WATCH_H

class DeviceFileHandler;

namespace tarvex::internal {

// After a failed open of start_open with `err`: true when the handler now
// waits for its folder (no retry timer is to be armed), false when the timer
// is to be used.
bool wait_for_device(DeviceFileHandler* handler, int err);

// Ends a wait under way (an open or a release of the handler); the opt-in
// stays.
void end_device_wait(DeviceFileHandler* handler);

// The handler goes away: its wait and its opt-in are forgotten.
void forget_device_watch(DeviceFileHandler* handler);

}  // namespace tarvex::internal

#endif  // TARVEX_HANDLERS_DEVICE_WATCH_H
