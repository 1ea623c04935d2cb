// SPDX-License-Identifier: Apache-2.0
// The daemon's own log lines. They go to the Android log like the library's,
// under the daemon's tag, so that one logcat (or, on a host, one standard
// error stream) shows both in order.
#ifndef SERIAL_BRIDGE_LOG_H
#define SERIAL_BRIDGE_LOG_H

#ifdef __ANDROID__
#include <android/log.h>
#else
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#endif

namespace serial_bridge {

constexpr int kLogInfo = 4;  // ANDROID_LOG_INFO
constexpr int kLogWarn = 5;  // ANDROID_LOG_WARN
constexpr const char* kLogTag = "serial_bridge";
constexpr const char* kSimLogTag = "sim_device";  // the simulated device's own lines

}  // namespace serial_bridge

#define BRIDGE_LOG(prio, ...) __android_log_print((prio), ::serial_bridge::kLogTag, __VA_ARGS__)
#define SIM_LOG(prio, ...) __android_log_print((prio), ::serial_bridge::kSimLogTag, __VA_ARGS__)

#endif  // SERIAL_BRIDGE_LOG_H
