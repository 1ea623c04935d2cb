// SPDX-License-Identifier: Apache-2.0
// The daemon's own log lines. They go to the Android log like the library's,
// under the daemon's tag, so that one logcat (or, on a host, one standard
// error stream) shows both in order.
#ifndef SERIAL_BRIDGE_LOG_H
#define SERIAL_BRIDGE_LOG_H

#include <tarvex/log.h>

#include <time.h>

namespace serial_bridge {

constexpr LogPriority kLogInfo = LogPriority::kInfo;
constexpr LogPriority kLogWarn = LogPriority::kWarn;
constexpr const char* kLogTag = "serial_bridge";
constexpr const char* kSimLogTag = "sim_device";  // the simulated device's own lines

// Lines that a peer can cause at will (a client's connect and end, a device
// line nobody asked for, a duplicate reply) are written for the first of a
// run, then at most once a minute with the count of those left out: on a
// device the log is a small ring that every program shares. Loop thread only.
class LogBound {
 public:
  // True when this one is to be logged; `*skipped` is then the count left
  // out since the last line logged.
  bool allow(unsigned long* skipped) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (logged_ && now.tv_sec - last_ < 60) {
      ++skipped_;
      return false;
    }
    logged_ = true;
    last_ = now.tv_sec;
    *skipped = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  bool logged_ = false;
  time_t last_ = 0;
  unsigned long skipped_ = 0;
};

}  // namespace serial_bridge

#define BRIDGE_LOG(prio, ...) tarvex_log((prio), ::serial_bridge::kLogTag, __VA_ARGS__)
#define SIM_LOG(prio, ...) tarvex_log((prio), ::serial_bridge::kSimLogTag, __VA_ARGS__)

#endif  // SERIAL_BRIDGE_LOG_H
