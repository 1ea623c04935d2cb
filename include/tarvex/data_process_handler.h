// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_DATA_PROCESS_HANDLER_H
#define TARVEX_DATA_PROCESS_HANDLER_H

#include "data_buffer.h"
#include "fd_handler.h"
#include "tarvex_export.h"

/// Abstract handler of a byte stream (socket, pipe) read into its own buffer.
///
/// Each readiness report makes exactly one read, appended behind the unread
/// bytes of `buffer`, and turns its outcome into one call: process_data (data
/// arrived), on_closed (end of stream) or on_error (read failed). The owner
/// registers the handler for POLLIN. Logs nothing.
class TARVEX_API DataProcessHandler : public FdHandler {
 public:
  DataBuffer buffer;  // read-only; process_data consumes from it: input

  /// Does not register the descriptor.
  DataProcessHandler(int fd, Multiplexer* multiplexer, unsigned long size);
  ~DataProcessHandler() override;

  /// One read into the free space of `buffer`; `events` is not examined.
  /// EINTR and EAGAIN call nothing. When there is no free space behind the
  /// unread bytes and the subclass consumed from the front (offset above 0),
  /// the unread bytes are first moved to the start. When even then the unread
  /// bytes fill the whole buffer, no read is made and on_error(ENOBUFS) is
  /// called; the stream stays open and registered, so every readiness report
  /// calls it again until the subclass makes room. A buffer whose storage
  /// could not be allocated (data null) makes no read: POLLIN is withdrawn and
  /// on_error(ENOMEM) called, once. The hook called last may destroy the
  /// handler.
  void process(int events) override;
  /// Empty; the library never calls it.
  virtual void on_established();
  /// Consumes input from `buf` (the handler's own buffer), leaving offset and
  /// length describing what is still unread. The result is not looked at.
  virtual int process_data(DataBuffer& buf) = 0;
  /// The stream ended: the handler is already unregistered and closed (fd -1).
  virtual void on_closed() = 0;
  /// A read failed with `err` (never -1), ENOBUFS for a full buffer, or
  /// ENOMEM for a buffer without storage; the handler is still registered and
  /// open.
  virtual void on_error(int err) = 0;
};

#endif  // TARVEX_DATA_PROCESS_HANDLER_H
