// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_process_handler.h>
#include <tarvex/multiplexer.h>

#include <cerrno>
#include <cstring>

#include "handlers/fresh_input.h"
#include "internal/sys_calls.h"

DataProcessHandler::DataProcessHandler(int fd, Multiplexer* multiplexer, unsigned long size)
    : FdHandler(fd, multiplexer), buffer(size) {}

// The buffer member frees its storage; the FdHandler destructor then deletes a
// pending statistics timer and unregisters and closes an open descriptor.
DataProcessHandler::~DataProcessHandler() {}

void DataProcessHandler::process(int /*events*/) {
  if (buffer.offset + buffer.length >= buffer.capacity && buffer.offset > 0) {
    // The subclass consumed from the front: the room there is reclaimed, so
    // that only unread bytes can fill the buffer (an empty one never does).
    if (buffer.length > 0) std::memmove(buffer.data, buffer.data + buffer.offset, buffer.length);
    buffer.offset = 0;
  }
  const size_t used = buffer.offset + buffer.length;
  if (used >= buffer.capacity) {
    // A read of 0 bytes would return 0 and look like the end of the stream, so
    // a full buffer makes no read. The subclass decides what to drop; the
    // descriptor stays open and registered.
    on_error(ENOBUFS);
    return;
  }
  const ssize_t n = tarvex::sys::calls.read(fd, buffer.data + used, buffer.capacity - used);
  if (n > 0) {
    buffer.length += static_cast<size_t>(n);
    // Last step: process_data may destroy the handler. The frame only holds
    // the buffer's address, for comparison.
    if (used == 0) {
      process_data(buffer);
    } else {
      tarvex::internal::FreshInputs::Scope fresh(&buffer, used);
      process_data(buffer);
    }
    return;
  }
  if (n == 0) {
    multiplexer->unregister_fd(this);
    FdHandler::close();
    on_closed();  // last step: may destroy the handler
    return;
  }
  const int err = errno;
  if (err == EINTR || err == EAGAIN) return;  // poll reports it again
  on_error(err);                              // last step: may destroy the handler
}

void DataProcessHandler::on_established() {}
