#include "message_line_handler.h"

#include <poll.h>

#include <cstring>

#include "text_scan.h"

namespace {

// trans_finished() hands on the lines waiting in the buffer, so a daemon that
// calls it from inside process_line (a transaction that ended at once) would
// otherwise start a second pass over the buffer while the first one still
// holds pointers into it. Each call of process_line is recorded here, per
// thread, innermost first; trans_finished() for a handler found here only
// notes that the transaction is over and leaves the buffer to the pass under
// way.
struct LineCall {
  const MessageLineHandler* handler;
  bool finished;  // trans_finished() was called during this process_line
  LineCall* outer;
};

thread_local LineCall* t_line_calls = nullptr;

class LineCallScope {
 public:
  explicit LineCallScope(const MessageLineHandler* handler) : call_{handler, false, t_line_calls} {
    t_line_calls = &call_;
  }
  ~LineCallScope() { t_line_calls = call_.outer; }
  LineCallScope(const LineCallScope&) = delete;
  LineCallScope& operator=(const LineCallScope&) = delete;
  bool finished() const { return call_.finished; }

 private:
  LineCall call_;
};

LineCall* find_line_call(const MessageLineHandler* handler) {
  for (LineCall* c = t_line_calls; c != nullptr; c = c->outer) {
    if (c->handler == handler) return c;
  }
  return nullptr;
}

// Hands on the complete lines of the unread input until one starts a
// transaction, then keeps what is left at the start of the storage. An
// unfinished line that is longer than max_line_len, or that fills the whole
// buffer (no room would be left for the rest of it), is dropped and the
// handler discards input up to the next newline.
void serve_lines(MessageLineHandler& h, DataBuffer& buf) {
  const uint8_t* p = buf.data + buf.offset;
  size_t n = buf.length;
  while (n > 0) {
    const bool was_discarding = h.discarding;
    size_t i = 0;
    const bool found = get_line(p, n, i);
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
    bool started;
    {
      LineCallScope scope(&h);
      started = h.process_line(p, i);
      if (scope.finished()) started = false;  // already over
    }
    h.trans_pending = started;
    p += i + 1;
    n -= i + 1;
    if (started) {
      h.del_events(POLLIN);
      break;
    }
  }
  if (n > 0 && !h.trans_pending && (n > h.max_line_len || n >= buf.capacity)) {
    h.discarding = true;
    n = 0;
  } else if (n > 0 && p != buf.data) {
    std::memmove(buf.data, p, n);
  }
  buf.offset = 0;
  buf.length = n;
}

}  // namespace

MessageLineHandler::MessageLineHandler(int fd, Multiplexer* multiplexer, unsigned long size,
                                       unsigned long max_line_len)
    : DataProcessHandler(fd, multiplexer, size),
      max_line_len(max_line_len),
      discarding(false),
      trans_pending(false) {}

MessageLineHandler::~MessageLineHandler() {}

int MessageLineHandler::process_data(DataBuffer& buf) {
  serve_lines(*this, buf);
  return 0;
}

void MessageLineHandler::trans_finished() {
  trans_pending = false;
  if (LineCall* call = find_line_call(this)) {
    // Called from inside process_line: the pass under way goes on with the
    // following lines, and POLLIN was not withdrawn for this transaction.
    call->finished = true;
    return;
  }
  if (fd < 0) return;
  // Lines that arrived behind the one that started the transaction wait in the
  // buffer; no further input may come to hand them on (a client that sent two
  // requests at once waits for both replies), so serve them now.
  serve_lines(*this, buffer);
  if (!trans_pending) add_events(POLLIN);
}
