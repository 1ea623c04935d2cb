// SPDX-License-Identifier: Apache-2.0
#include <tarvex/message_line_handler.h>

#include <poll.h>

#include <cstring>

#include "handlers/fresh_input.h"
#include "internal/call_stack.h"
#include "internal/throttle.h"
#include "log/log_internal.h"

namespace {

// trans_finished() hands on the lines waiting in the buffer, so a daemon that
// calls it from inside process_line (a transaction that ended at once) would
// otherwise start a second pass over the buffer while the first one still
// holds pointers into it. So each pass over a handler's buffer leaves a frame,
// marked while its process_line runs; trans_finished() for a handler found
// inside its process_line only notes that the transaction is over and leaves
// the buffer to the pass under way.
struct LinePass {
  const MessageLineHandler* handler;
  bool in_line = false;   // the pass is inside process_line
  bool finished = false;  // trans_finished() was called during this process_line
};

using LinePasses = tarvex::internal::CallStack<LinePass>;

// Calls process_line; false when the line started no transaction or when the
// transaction was already finished before process_line returned.
bool hand_on(LinePass& pass, MessageLineHandler& h, const uint8_t* line, size_t len) {
  pass.in_line = true;
  pass.finished = false;
  const bool started = h.process_line(line, len);
  pass.in_line = false;
  return started && !pass.finished;
}

// get_line's search, written out again: a call of get_line per line (it
// lives in another unit, so -fno-semantic-interposition leaves the call in
// place, and -Bsymbolic-functions only drops the trip through the symbol
// table) makes bench/'s line workload about a third slower at 16-byte lines.
inline bool find_newline(const uint8_t* data, size_t len, size_t& line_len) {
  const void* lf = len == 0 ? nullptr : std::memchr(data, '\n', len);
  if (lf == nullptr) return false;
  line_len = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data);
  return true;
}

// The longest line the handler serves: a longer one is dropped whatever the
// reads it arrives in. A line and its newline must fit in the buffer.
unsigned long longest_line(const MessageLineHandler& h, const DataBuffer& buf) {
  const unsigned long fits = buf.capacity == 0 ? 0 : buf.capacity - 1;
  return h.max_line_len < fits ? h.max_line_len : fits;
}

// A peer can send over-long lines at will: each handler logs the first drop
// of a run, then at most one line a minute with the count since.
tarvex::internal::ThrottleTable& drop_runs() {
  static tarvex::internal::ThrottleTable* table = new tarvex::internal::ThrottleTable;
  return *table;  // never destroyed: handlers may outlive statics
}

void log_dropped(const MessageLineHandler& h, unsigned long longest) {
  unsigned int held = 0;
  bool first = true;
  if (!drop_runs().admit(&h, &held, &first)) return;
  if (first) {
    TARVEX_LOG("%s: fd %d line longer than %lu bytes dropped\n", "process_data", h.fd, longest);
  } else {
    // The count takes in the line dropped now.
    TARVEX_LOG("%s: fd %d line longer than %lu bytes dropped %u times since the last line\n",
               "process_data", h.fd, longest, held + 1);
  }
}

// How many bytes at the start of the unread input are known to hold no
// newline: the unfinished line this handler kept after its last pass (which
// ends with no newline left unless a transaction is pending), when the call
// comes from the read that appended to it.
size_t searched_before(const MessageLineHandler& h, const DataBuffer& buf) {
  if (h.trans_pending || buf.length == 0) return 0;
  const tarvex::internal::FreshInput* fresh = tarvex::internal::FreshInputs::find(
      [&buf](const tarvex::internal::FreshInput& f) { return f.buffer == &buf; });
  if (fresh == nullptr || fresh->begin < buf.offset || fresh->begin > buf.offset + buf.length) {
    return 0;
  }
  return fresh->begin - buf.offset;
}

// Hands on the complete lines of the unread input until one starts a
// transaction. The first `searched` bytes hold no newline. A line longer than
// longest_line() is dropped with one log line, whether it is complete or not
// yet: the handler then discards input up to its newline. After a read
// (`compact`) what is left moves to the start of the storage, at most one
// tail per read; the passes of trans_finished() only advance the offset, so
// that a request served from a full buffer costs the same as one from a small
// one (the read step moves the bytes when it needs the room).
void serve_lines(MessageLineHandler& h, DataBuffer& buf, size_t searched, bool compact) {
  LinePasses::Scope scope(&h);
  const unsigned long longest = longest_line(h, buf);
  const uint8_t* p = buf.data + buf.offset;
  size_t n = buf.length;
  while (n > 0) {
    const bool was_discarding = h.discarding;
    size_t i = 0;
    const bool found = find_newline(p + searched, n - searched, i);
    i += searched;
    searched = 0;
    if (was_discarding) {
      if (!found) {
        buf.offset = 0;
        buf.length = 0;
        return;
      }
      h.discarding = false;
      p += i + 1;
      n -= i + 1;
      continue;
    }
    if (!found) break;
    if (i > longest) {
      log_dropped(h, longest);
      p += i + 1;
      n -= i + 1;
      continue;
    }
    const bool started = hand_on(scope.frame, h, p, i);
    h.trans_pending = started;
    p += i + 1;
    n -= i + 1;
    if (h.fd < 0) {
      // process_line closed the connection (a "quit"): what the client sent
      // behind that line is not handed on.
      n = 0;
      break;
    }
    if (started) {
      h.del_events(POLLIN);
      break;
    }
  }
  if (n > longest && !h.trans_pending) {
    log_dropped(h, longest);
    h.discarding = true;
    n = 0;
  } else if (n > 0 && p != buf.data && compact) {
    std::memmove(buf.data, p, n);
    p = buf.data;
  }
  buf.offset = n == 0 ? 0 : static_cast<size_t>(p - buf.data);
  buf.length = n;
}

}  // namespace

MessageLineHandler::MessageLineHandler(int fd, Multiplexer* multiplexer, unsigned long size,
                                       unsigned long max_line_len)
    : DataProcessHandler(fd, multiplexer, size),
      max_line_len(max_line_len),
      discarding(false),
      trans_pending(false) {}

MessageLineHandler::~MessageLineHandler() {
  drop_runs().forget(this);
}

int MessageLineHandler::process_data(DataBuffer& buf) {
  serve_lines(*this, buf, searched_before(*this, buf), true);
  return 0;
}

void MessageLineHandler::trans_finished() {
  trans_pending = false;
  if (LinePass* pass =
          LinePasses::find([this](const LinePass& p) { return p.handler == this && p.in_line; })) {
    // Called from inside process_line: the pass under way goes on with the
    // following lines, and POLLIN was not withdrawn for this transaction.
    pass->finished = true;
    return;
  }
  if (fd < 0) return;
  // Lines that arrived behind the one that started the transaction wait in the
  // buffer; no further input may come to hand them on (a client that sent two
  // requests at once waits for both replies), so serve them now.
  serve_lines(*this, buffer, 0, false);
  if (!trans_pending) add_events(POLLIN);
}
