// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_DEVICE_FILE_HANDLER_H
#define TARVEX_DEVICE_FILE_HANDLER_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "data_buffer.h"
#include "fd_handler.h"
#include "tarvex_export.h"

/// Abstract handler of a device file named by a path, such as a serial port.
///
/// It opens the path itself (with O_NOCTTY, so a terminal never becomes the
/// daemon's controlling terminal), puts a terminal into raw mode, registers for
/// input and, when start_open fails, retries every reopen_delay ms by timer
/// (or, opted in with watch_device_folder, when the device appears).
/// Input is read into `buffer` and handed to process_data; bytes read are
/// counted for the rate statistics (only while they run), which rate_stat logs.
///
/// A run of failed tries (from a failed start_open to the next successful
/// open) logs the first failure, then at most one line a minute: the failure
/// line with " N times since the last line" before its newline, N counting the
/// failed tries since the line before, this one included. The success line is
/// logged whenever an open of start_open succeeds.
///
/// A device that has gone (a hang-up or error report without input, a read of
/// 0 bytes, a failed read together with a hang-up report) is logged once and
/// its events are withdrawn at once, so the loop does not spin on it; on the
/// loop's next pass the descriptor is unregistered and closed and, when
/// `path` is not empty, reopened by the retry timer with the arguments of the
/// last start_open. A subclass that overrides process keeps its own policy,
/// also when it calls this process first: close, close_unreg and every open
/// cancel the pending step.
///
/// The open operations work on a handler in any state: a pending retry is
/// deleted and an open descriptor unregistered and closed before the new open.
///
/// process_data is expected to consume input so that room remains. When the
/// buffer is full of unread input at the next report, the handler does not
/// read (that would ask for 0 bytes on every pass): it withdraws POLLIN, hands
/// the full buffer to process_data again, and every reopen_delay ms checks for
/// room, resuming input once there is some and offering the still full buffer
/// to process_data otherwise. Unread bytes left behind a consumed front are
/// moved to the start of the storage before a read when no room is left
/// behind them.
///
/// Runs on the thread of its Multiplexer only.
class TARVEX_API DeviceFileHandler : public FdHandler {
 public:
  std::string path;                   // public between opens: the device every open opens
  bool reopen_nonblock;               // read-only: the retry opens without blocking
  bool reopen_register;               // read-only: the retry registers for POLLIN
  bool is_tty;                        // public between opens: raw terminal mode after every open
  uint32_t reopen_delay;              // public: ms between tries (100)
  TimerManager::Timer* reopen_timer;  // private: pending retry, null when none
  DataBuffer buffer;                  // read-only; process_data consumes from it: input
  void (*callback)(DeviceFileHandler*, void*);  // read-only: told of each successful start_open
  void* user_data;                              // read-only: second argument of callback

  /// Does not open the device.
  DeviceFileHandler(const std::string& path, unsigned long size, Multiplexer* multiplexer,
                    bool is_tty);
  /// Deletes the pending timers (retry, room check, hang-up), unregisters and
  /// closes an open descriptor; the base class then deletes a statistics timer.
  ~DeviceFileHandler() override;

  /// Events without POLLIN are logged (their cause field shows 0); a hang-up,
  /// error or invalid-descriptor report among them is a device that has gone
  /// (see above), other events are ignored. Else one read into `buffer` behind
  /// the unread bytes, then process_data, which may destroy the handler. A
  /// read of 0 bytes is logged (cause 0) as a device that has gone; read
  /// errors other than EAGAIN and ENODATA are logged, and only with a hang-up
  /// or error report in `events` is the device taken as gone.
  void process(int events) override;
  /// Logs the input rate of the period that ended, in bytes per second
  /// (truncated; UINT_MAX when it does not fit).
  void rate_stat() override;
  /// Consumes input from `buf` (the handler's own buffer), freeing space.
  virtual int process_data(DataBuffer& buf) = 0;

  /// Opens the path (blocking or not) and returns fd, negative on failure. An
  /// open descriptor or a pending retry is released first. A handler whose
  /// buffer could not be allocated (buffer.data null) never opens: ENOMEM,
  /// and start_open logs it once and arms no retry.
  int open(bool blocking);
  /// As open(false), then registers for POLLIN on success. Returns fd. Neither
  /// open nor open_reg logs, retries or notifies.
  int open_reg();
  /// Opens with retry: a failure is logged and retried after reopen_delay ms;
  /// a success is logged, registered when `reg`, and reported to callback as the
  /// last step (which may destroy the handler). Always 0; the outcome is in fd.
  int start_open(bool blocking, bool reg);
  /// The retry timer's callback; `handler` is the DeviceFileHandler.
  static void reopen_timer_func(void* handler);
  /// Closes an open device and reopens it with start_open(false, true); does
  /// nothing when the device is closed (a pending retry goes on as it was).
  static void on_reconfigured(void* handler);

  /// Sets the open notification, replacing an earlier one.
  void register_open_notify(void (*fn)(DeviceFileHandler*, void*), void* user_data);
  /// Clears the notification if `user_data` is the stored one.
  void unregister_open_notify(void* user_data);

  /// One synchronous read into `buffer`; returns read(2)'s result. Counts
  /// nothing and calls nothing.
  ssize_t read();
  /// Closes fd (fd -1) as FdHandler::close does, so the loop polls it no
  /// more; always 0. Does not unregister.
  int close();
  /// Unregisters, then closes; returns close(2)'s result.
  int close_unreg();
  /// Sets the terminal's VMIN and VTIME: 0, or -1.
  int set_timeout(int vmin, int vtime);
};

#endif  // TARVEX_DEVICE_FILE_HANDLER_H
