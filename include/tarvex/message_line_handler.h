// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_MESSAGE_LINE_HANDLER_H
#define TARVEX_MESSAGE_LINE_HANDLER_H

#include <cstddef>
#include <cstdint>

#include "data_process_handler.h"
#include "tarvex_export.h"

/// Abstract reader of newline-terminated text messages.
///
/// Each complete line is handed to process_line without its newline. A line
/// whose process_line returns true starts a transaction: POLLIN is withdrawn
/// until the daemon calls trans_finished(). A line longer than max_line_len,
/// or one that with its newline would not fit in the buffer, is dropped up to
/// and including its newline, with one log line, however its bytes arrive; the
/// lines after it are served. While a transaction is pending, the input behind
/// its line is kept whatever its length. Each read costs time in proportion to
/// the bytes it brought, however long the unfinished line it adds to.
class TARVEX_API MessageLineHandler : public DataProcessHandler {
 public:
  unsigned long max_line_len;  // longest line served (without its newline)
  bool discarding;             // dropping input up to the next newline
  bool trans_pending;          // the last line started a transaction; POLLIN withdrawn

  /// Does not register the descriptor.
  MessageLineHandler(int fd, Multiplexer* multiplexer, unsigned long size,
                     unsigned long max_line_len);
  ~MessageLineHandler() override;

  /// Cuts the unread input into lines and hands them on; always 0.
  int process_data(DataBuffer& buf) override;
  /// One complete line, `len` bytes at `line` inside the buffer, without the
  /// newline. Returns true when the line started a transaction that will end
  /// with a later trans_finished(). Must not destroy the handler.
  virtual bool process_line(const uint8_t* line, size_t len) = 0;

  /// Ends the pause after a transaction: hands on the complete lines already
  /// waiting in the buffer (so it may call process_line, until one starts a
  /// transaction again) and then, unless one did, asks for POLLIN again. With
  /// the descriptor closed it only clears trans_pending. Called from inside
  /// process_line (a transaction that ended before process_line returned), it
  /// only marks the transaction over: the pass under way goes on with the next
  /// lines, whatever process_line returns. The lines it serves are taken by
  /// advancing buffer.offset, not by moving the bytes behind them: a request
  /// costs the same however full the buffer is.
  void trans_finished();
};

#endif  // TARVEX_MESSAGE_LINE_HANDLER_H
