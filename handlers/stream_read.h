// SPDX-License-Identifier: Apache-2.0
// The read step every stream reader of the library makes (DataProcessHandler,
// DeviceFileHandler, LineConnection): make room, read once, hand the bytes on.
// Each caller keeps its own policy around it (what a full buffer, the end of
// input or an error means to it, which errors are silent); the step itself
// logs nothing and calls nothing but `on_data`.
//
//   const StreamRead r = read_into(fd, buffer, [this](size_t) { process_data(buffer); });
//   if (r.result == ReadResult::data) return;  // the handler may be gone by now
//   ... end, error (r.err), full: the caller's policy ...
//
// Room: the unread bytes are moved to the start of the storage only when
// nothing is left behind them and the front has room, so bytes move only when
// a read needs the room, and "full" always means a buffer full of unread input.
//
// Fresh input: when the read lands behind unread bytes, `on_data` runs inside
// a FreshInputs frame that says where the new bytes begin, so a line reader
// that kept an unfinished line searches the new bytes only.
#ifndef TARVEX_HANDLERS_STREAM_READ_H
#define TARVEX_HANDLERS_STREAM_READ_H

#include <errno.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include <tarvex/data_buffer.h>
#include "handlers/fresh_input.h"
#include "internal/sys_calls.h"

namespace tarvex::internal {

enum class ReadResult {
  data,   // bytes were added to the buffer and handed on
  end,    // the read returned 0: the end of the stream (or a hung-up device)
  again,  // EAGAIN or EWOULDBLOCK: nothing to read now
  error,  // the read failed with `err` (EINTR included: the caller decides)
  full,   // no room even after compaction: no read was made
};

struct StreamRead {
  ReadResult result;
  int err;   // errno of a failed read; 0 otherwise
  size_t n;  // bytes read (data only)
};

// Moves the unread bytes to the start when nothing is free behind them and
// the front has room. Returns the room behind the unread bytes.
inline size_t make_room(DataBuffer& buf) {
  size_t room = buf.capacity - buf.offset - buf.length;
  if (room == 0 && buf.offset > 0) {
    if (buf.length > 0) std::memmove(buf.data, buf.data + buf.offset, buf.length);
    buf.offset = 0;
    room = buf.capacity - buf.length;
  }
  return room;
}

// One read of `fd` into `buf`, behind its unread bytes. On data, `length`
// grows by the count and `on_data(n)` is called as the last step: it may
// destroy the object that owns `buf`, and the step touches neither after it.
// errno is left as the failed read set it.
template <typename OnData>
StreamRead read_into(int fd, DataBuffer& buf, OnData&& on_data) {
  const size_t room = make_room(buf);
  if (room == 0) return {ReadResult::full, 0, 0};
  const size_t used = buf.offset + buf.length;
  const bool behind_unread = buf.length > 0;
  const ssize_t got = sys::calls.read(fd, buf.data + used, room);
  if (got > 0) {
    const size_t n = static_cast<size_t>(got);
    buf.length += n;
    if (behind_unread) {
      FreshInputs::Scope fresh(&buf, used);
      on_data(n);
    } else {
      on_data(n);
    }
    return {ReadResult::data, 0, n};
  }
  if (got == 0) return {ReadResult::end, 0, 0};
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return {ReadResult::again, err, 0};
  return {ReadResult::error, err, 0};
}

}  // namespace tarvex::internal

#endif  // TARVEX_HANDLERS_STREAM_READ_H
