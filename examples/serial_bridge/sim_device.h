// SPDX-License-Identifier: Apache-2.0
// A serial device simulated on a pseudo-terminal, for the demo and for trying
// the bridge without hardware.
//
// The device runs on a worker thread (a ThreadBase with its own loop). It
// owns the pty's master side; the slave side is published under a fixed
// path, a symlink to /dev/pts/N, which is what the bridge opens. It reads
// command lines "<tag> <command>" and answers "<tag> <reply>" after a short
// delay, one command at a time:
//
//   PING            OK PONG
//   VERSION         OK SIM-1 1.0
//   ECHO <text>     OK <text>
//   ADD <a> <b>     OK <a + b>             (decimal, each below 2^32)
//   HEX <text>      OK <text in hex>
//   SLOW <ms>       OK DONE, after <ms>    (to show a timeout)
//   DROP <ms>       no answer: the line hangs up and comes back after <ms>
//   anything else   ERR unknown command
//
// The owner can also make the line drop with send_msg(kMsgDrop). The worker
// reports 'D' (dropped) and 'U' (up again) to the owner through the control
// socket pair; the owner counts them.
#ifndef SERIAL_BRIDGE_SIM_DEVICE_H
#define SERIAL_BRIDGE_SIM_DEVICE_H

#include <tarvex/tarvex.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace serial_bridge {

class SimulatedDevice;

/// The device's side of the line: command lines from the pty master.
class SimLine : public MessageLineHandler {
 public:
  SimLine(SimulatedDevice* device, int master_fd);
  bool process_line(const uint8_t* line, size_t len) override;
  void on_closed() override;
  void on_error(int err) override;

  SimulatedDevice* device;
};

class SimulatedDevice : public ThreadBase {
 public:
  static constexpr uint8_t kMsgDrop = 1;         // owner -> worker: hang up now
  static constexpr unsigned int kDropMs = 1000;  // how long a kMsgDrop outage lasts
  static constexpr unsigned int kMaxDelayMs = 10000;

  /// `link_path` is where the slave is published; `reply_delay_ms` is how long
  /// the device takes for each answer.
  SimulatedDevice(Multiplexer* owner_loop, const std::string& link_path,
                  unsigned int reply_delay_ms);
  ~SimulatedDevice() override;

  const std::string& link_path() const { return link_path_; }
  unsigned int drops() const { return drops_; }
  unsigned int comebacks() const { return comebacks_; }

  // Owner side.
  void process(int events) override;
  int on_starting() override;
  void on_start_failed() override;
  void on_stopped() override;

  // Worker side.
  void on_thread_start() override;
  void on_thread_stop() override;
  void process_msg(uint8_t msg) override;

  bool command(const uint8_t* line, size_t len);
  void line_broken(int err);

 private:
  int open_line();
  void close_line();
  void drop_line(unsigned int back_after_ms);
  void answer(const std::string& text, unsigned int delay_ms);
  void report(char what);
  static void on_answer_due(void* device);
  static void on_drop_due(void* device);
  static void on_line_due(void* device);

  const std::string link_path_;
  const unsigned int reply_delay_ms_;
  unsigned int drops_ = 0;      // owner thread
  unsigned int comebacks_ = 0;  // owner thread

  // Worker thread (and the owner before start and after stop).
  SimLine* line_ = nullptr;
  int slave_keep_ = -1;  // keeps the line up while the bridge has it closed
  std::string pending_answer_;
  unsigned int pending_drop_ms_ = 0;
  TimerManager::Timer* answer_timer_ = nullptr;
  TimerManager::Timer* line_timer_ = nullptr;
  DataBuffer out_;
};

}  // namespace serial_bridge

#endif  // SERIAL_BRIDGE_SIM_DEVICE_H
