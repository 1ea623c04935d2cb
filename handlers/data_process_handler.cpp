// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_process_handler.h>
#include <tarvex/multiplexer.h>

#include <poll.h>

#include <cerrno>

#include "handlers/stream_read.h"

DataProcessHandler::DataProcessHandler(int fd, Multiplexer* multiplexer, unsigned long size)
    : FdHandler(fd, multiplexer), buffer(size) {}

// The buffer member frees its storage; the FdHandler destructor then deletes a
// pending statistics timer and unregisters and closes an open descriptor.
DataProcessHandler::~DataProcessHandler() {}

void DataProcessHandler::process(int /*events*/) {
  using tarvex::internal::ReadResult;
  if (buffer.data == nullptr) {
    // The storage could not be allocated: no read can ever be made. Input is
    // no longer asked for (the report would come straight back, a busy loop)
    // and the subclass hears once why.
    del_events(POLLIN);
    on_error(ENOMEM);  // last step: may destroy the handler
    return;
  }
  // process_data comes last: it may destroy the handler.
  const tarvex::internal::StreamRead r =
      tarvex::internal::read_into(fd, buffer, [this](size_t) { process_data(buffer); });
  switch (r.result) {
    case ReadResult::data:
    case ReadResult::again:  // poll reports it again
      return;
    case ReadResult::full:
      // A read of 0 bytes would return 0 and look like the end of the stream,
      // so a full buffer makes no read. The subclass decides what to drop; the
      // descriptor stays open and registered.
      on_error(ENOBUFS);
      return;
    case ReadResult::end:
      multiplexer->unregister_fd(this);
      FdHandler::close();
      on_closed();  // last step: may destroy the handler
      return;
    case ReadResult::error:
      if (r.err == EINTR) return;  // poll reports it again
      on_error(r.err);             // last step: may destroy the handler
      return;
  }
}

void DataProcessHandler::on_established() {}
