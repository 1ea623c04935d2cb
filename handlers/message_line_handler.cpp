// SPDX-License-Identifier: Apache-2.0
#include <tarvex/message_line_handler.h>

#include <poll.h>

#include <cstring>

#include <tarvex/text_scan.h>

namespace {

// trans_finished() hands on the lines waiting in the buffer, so a daemon that
// calls it from inside process_line (a transaction that ended at once) would
// otherwise start a second pass over the buffer while the first one still
// holds pointers into it. Each pass over a handler's buffer is recorded here,
// per thread, innermost first, with a mark while its process_line runs;
// trans_finished() for a handler found inside its process_line only notes that
// the transaction is over and leaves the buffer to the pass under way. The
// record is made once per pass, not per line: reaching a thread-local variable
// from a shared library costs a call each time.
struct LinePass {
  const MessageLineHandler* handler;
  bool in_line;   // the pass is inside process_line
  bool finished;  // trans_finished() was called during this process_line
  LinePass* outer;
};

thread_local LinePass* t_line_passes = nullptr;

class LinePassScope {
 public:
  explicit LinePassScope(const MessageLineHandler* handler)
      : pass_{handler, false, false, t_line_passes} {
    t_line_passes = &pass_;
  }
  ~LinePassScope() { t_line_passes = pass_.outer; }
  LinePassScope(const LinePassScope&) = delete;
  LinePassScope& operator=(const LinePassScope&) = delete;

  // Calls process_line; false when the line started no transaction or when
  // the transaction was already finished before process_line returned.
  bool hand_on(MessageLineHandler& h, const uint8_t* line, size_t len) {
    pass_.in_line = true;
    pass_.finished = false;
    bool started = h.process_line(line, len);
    pass_.in_line = false;
    return started && !pass_.finished;
  }

 private:
  LinePass pass_;
};

// get_line's search, inlined: the exported get_line is reached through the
// symbol table, a call per line.
inline bool find_newline(const uint8_t* data, size_t len, size_t& line_len) {
  const void* lf = len == 0 ? nullptr : std::memchr(data, '\n', len);
  if (lf == nullptr) return false;
  line_len = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data);
  return true;
}

LinePass* find_line_call(const MessageLineHandler* handler) {
  for (LinePass* c = t_line_passes; c != nullptr; c = c->outer) {
    if (c->handler == handler && c->in_line) return c;
  }
  return nullptr;
}

// Hands on the complete lines of the unread input until one starts a
// transaction, then keeps what is left at the start of the storage. An
// unfinished line that is longer than max_line_len, or that fills the whole
// buffer (no room would be left for the rest of it), is dropped and the
// handler discards input up to the next newline.
void serve_lines(MessageLineHandler& h, DataBuffer& buf) {
  LinePassScope pass(&h);
  const uint8_t* p = buf.data + buf.offset;
  size_t n = buf.length;
  while (n > 0) {
    const bool was_discarding = h.discarding;
    size_t i = 0;
    const bool found = find_newline(p, n, i);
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
    const bool started = pass.hand_on(h, p, i);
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
  if (LinePass* call = find_line_call(this)) {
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
