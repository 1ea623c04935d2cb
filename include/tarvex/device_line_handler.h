// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_DEVICE_LINE_HANDLER_H
#define TARVEX_DEVICE_LINE_HANDLER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device_file_handler.h"
#include "output_queue.h"
#include "tarvex_export.h"

/// A device that speaks in lines (a GNSS receiver, a modem, a sensor hub on a
/// serial port): opened, set up and reopened as DeviceFileHandler does, its
/// input handed on as whole lines, its going away reported, and command lines
/// written to it without blocking.
///
///   class Receiver : public DeviceLineHandler {
///     bool process_line(const uint8_t* line, size_t len) override;  // one line
///     void on_gone(int err) override;  // unplugged: fail what waits on it
///   };
///   Receiver rx("/dev/ttyUSB0", &loop);
///   rx.start_open(false, true);        // opens now, or retries by timer
///
/// Lines: each complete line goes to process_line without its newline (and,
/// with strip_cr, without the CR before it), however the device's bytes are
/// split across reads. A line longer than max_line_len, or one that with its
/// newline would not fit in the buffer, is dropped up to and including its
/// newline; the lines after it are served (the CR counts in the length). A
/// process_line that returns true starts a transaction: no further line is
/// handed on, and input is not read, until trans_finished().
///
/// Opened and gone: on_opened() follows every successful open of start_open()
/// and of its retries. The device is gone on a hang-up or error report, a
/// read of 0 bytes (end of input: a pty whose other side closed, an unplugged
/// adapter) or a failed read or write: the handler unregisters and closes it,
/// drops the partial line, the pending transaction's pause and the queued
/// output, arms the retry (every reopen_delay ms, or the folder watch when one
/// is on) when `path` is not empty, and calls on_gone(err) as its last step.
/// The register_open_notify callback is how on_opened() is reached: do not
/// set one of your own.
///
/// Output: send() and send_line() queue bytes for the device and never block;
/// the loop writes them as the device takes them. At most kMaxQueuedOutput
/// bytes wait; beyond that a send is refused (false, nothing taken).
///
/// Timeouts: a transaction's timeout is a timer of its own, and the loop runs
/// due timers before the handlers of the same pass. After a stall (the process
/// stopped, a long pass) the timeout and the answer that came in time are both
/// due in one pass, the timeout first. Its callback calls
/// serve_waiting_events() on the handler first (<tarvex/waiting_events.h>), which
/// hands on the lines already waiting, and fails the request only if it is
/// still unanswered afterwards:
///
///   void on_timeout(void* p) {
///     Request* r = static_cast<Request*>(p);
///     Receiver* rx = r->rx;
///     const unsigned long ended = rx->requests_ended;  // counted where they end
///     if (rx->fd >= 0) serve_waiting_events(rx);       // may end (and free) r
///     if (rx->requests_ended != ended) return;
///     r->fail(ETIMEDOUT);
///   }
///
/// Logs (tag libtarvex): the open lines of DeviceFileHandler (its success
/// line at info priority here, its failure line at error), a device that
/// has gone at warning priority, a dropped line at warning priority (for each
/// handler the first of a run, then one a minute with a count).
///
/// Runs on the thread of its Multiplexer only.
class TARVEX_API DeviceLineHandler : public DeviceFileHandler {
 public:
  static constexpr size_t kMaxQueuedOutput = 64 * 1024;

  /// `size` bytes of input buffer; lines of up to `max_line_len` bytes. Does
  /// not open the device. A size that cannot be allocated leaves the handler
  /// without a buffer: every open then fails with ENOMEM, logged, no retry.
  DeviceLineHandler(const std::string& path, Multiplexer* multiplexer, bool is_tty,
                    unsigned long size = 4096, unsigned long max_line_len = 1024);
  /// Closes an open device and deletes its timers; queued output is dropped.
  ~DeviceLineHandler() override;

  /// Loop: flushes output, reads input into lines, notices the device's end.
  /// May end in on_gone (which may destroy the handler).
  void process(int events) override;
  /// Cuts the unread input of `buf` into lines and hands them on; always 0.
  int process_data(DataBuffer& buf) final;

  /// One complete line of `len` bytes inside the buffer, without its newline.
  /// True starts a transaction (see above). May call send(), send_line() and
  /// trans_finished(); must not destroy or close the handler.
  virtual bool process_line(const uint8_t* line, size_t len) = 0;
  /// After every successful open of start_open() and its retries. May send
  /// and may destroy the handler.
  virtual void on_opened();
  /// The device has gone: already closed, a retry armed when `path` is set.
  /// `err` is 0 for a hang-up or end of input, EBADF for a descriptor the
  /// loop found invalid (dropped, not closed), else the error of the failed
  /// read or write. May destroy the handler. Never called from inside send()
  /// or process_line.
  virtual void on_gone(int err);

  /// Queues `len` bytes for the device: true when taken. False (nothing
  /// taken) when the device is not open (errno ENODEV), when they would make
  /// more than kMaxQueuedOutput bytes wait (ENOBUFS) or when output is over
  /// (EPIPE; on_gone follows from the loop), or for a null `data` with a
  /// length (EINVAL).
  bool send(const void* data, size_t len);
  /// As send(), with a newline (or "\r\n" with `crlf`) after `line`, all or
  /// nothing.
  bool send_line(const std::string& line, bool crlf = false);
  /// Bytes waiting to be written to the device.
  size_t queued_output() const;

  /// Ends the pause after a transaction: hands on the lines already waiting
  /// (until one starts a transaction again), then reads again. Called from
  /// inside process_line it only marks the transaction over.
  void trans_finished();
  /// True while a transaction pauses the lines.
  bool trans_pending() const { return trans_pending_; }

  bool strip_cr = true;        // a CR before the newline is not part of the line
  unsigned long max_line_len;  // longest line served (without its newline)

 private:
  friend struct DeviceLineSteps;
  class Output : public OutputQueue::Listener {
   public:
    explicit Output(DeviceLineHandler* self) : self_(self) {}
    void on_output_closed(OutputQueue& queue, int err) override;

   private:
    DeviceLineHandler* self_;
  };

  struct Throttles;  // this handler's rate limits of its log lines
  std::unique_ptr<Throttles> throttles_;
  Output listener_{this};
  std::unique_ptr<OutputQueue> out_;  // made at the first send after an open
  size_t scanned_ = 0;                // bytes at the front of the unread input without a newline
  bool discarding_ = false;           // dropping input up to the next newline
  bool trans_pending_ = false;
  bool in_line_ = false;           // process_line is running
  bool finished_in_line_ = false;  // trans_finished() was called inside it
  bool* alive_ = nullptr;          // cleared by the destructor while a hook runs
};

#endif  // TARVEX_DEVICE_LINE_HANDLER_H
