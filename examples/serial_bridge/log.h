// SPDX-License-Identifier: Apache-2.0
// The daemon's own log lines. They go to the Android log like the library's,
// under the daemon's tag, so that one logcat (or, on a host, one standard
// error stream) shows both in order.
#ifndef SERIAL_BRIDGE_LOG_H
#define SERIAL_BRIDGE_LOG_H

#include <tarvex/log.h>

namespace serial_bridge {

constexpr LogPriority kLogInfo = LogPriority::kInfo;
constexpr LogPriority kLogWarn = LogPriority::kWarn;
constexpr const char* kLogTag = "serial_bridge";
constexpr const char* kSimLogTag = "sim_device";  // the simulated device's own lines

}  // namespace serial_bridge

#define BRIDGE_LOG(prio, ...) tarvex_log((prio), ::serial_bridge::kLogTag, __VA_ARGS__)
#define SIM_LOG(prio, ...) tarvex_log((prio), ::serial_bridge::kSimLogTag, __VA_ARGS__)

#endif  // SERIAL_BRIDGE_LOG_H
