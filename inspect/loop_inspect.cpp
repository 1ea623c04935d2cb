// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_notifier.h>
#include <tarvex/data_process_handler.h>
#include <tarvex/device_file_handler.h>
#include <tarvex/fd_handler.h>
#include <tarvex/line_connection.h>
#include <tarvex/local_server.h>
#include <tarvex/loop_inspect.h>
#include <tarvex/loop_post.h>
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/thread_base.h>
#include <tarvex/transaction.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>

#include "internal/demangle.h"
#include "internal/loop_state.h"
#include "internal/sys_calls.h"

namespace {

// One line at a time, built in a buffer of its own and handed to a sink: a
// descriptor (no allocation) or a string. A line that would not fit is cut
// and ends in "..." (a path longer than a line, at most).
class LineWriter {
 public:
  using Sink = bool (*)(void* ctx, const char* data, size_t len);
  LineWriter(Sink sink, void* ctx) : sink_(sink), ctx_(ctx) {}

  // Has to open each line: after end() len_ may be 1024, and the room worked out in raw() would
  // wrap. A line begun but not ended is dropped. failed_ is left alone, so once the sink has
  // refused a line, end() keeps returning false for this writer.
  void begin(const char* kind) {
    len_ = 0;
    cut_ = false;
    raw(kind, strlen(kind));
  }

  // " key=value", the value escaped.
  void field(const char* key, const char* value) {
    raw(" ", 1);
    raw(key, strlen(key));
    raw("=", 1);
    for (const char* p = value; *p != '\0'; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      // Spaces separate the fields and '=' ends a key, so those two, control characters, DEL and
      // '%' itself become %XX: a space turns into %20. Bytes from 0x80 up pass as they are,
      // because c is unsigned.
      if (c <= ' ' || c == '=' || c == '%' || c == 0x7f) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
        raw(esc, 3);
      } else {
        raw(p, 1);
      }
    }
  }
  void field(const char* key, int64_t value) {
    char text[24];
    snprintf(text, sizeof text, "%" PRId64, value);
    field(key, text);
  }
  void field(const char* key, uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, value);
    field(key, text);
  }
  // Without the int and unsigned overloads such an argument would convert equally well to int64_t
  // and uint64_t, and the call would be ambiguous.
  void field(const char* key, int value) { field(key, static_cast<int64_t>(value)); }
  void field(const char* key, unsigned int value) { field(key, static_cast<uint64_t>(value)); }
  void flag(const char* key, bool value) { field(key, value ? "1" : "0"); }
  void pointer(const char* key, const void* p) {
    char text[24];
    snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    field(key, text);
  }

  // Ends the line and hands it on: false when the sink failed.
  bool end() {
    if (failed_) return false;
    if (cut_) {
      // raw() stops at 1023 bytes, so the mark has to overwrite text: it takes bytes 1019 to 1021,
      // the newline takes byte 1022, and a cut line is 1023 bytes long.
      len_ = kSize - 5;
      memcpy(buf_ + len_, "...", 3);
      len_ += 3;
    }
    buf_[len_++] = '\n';
    if (!sink_(ctx_, buf_, len_)) {
      failed_ = true;
      return false;
    }
    ++lines_;
    return true;
  }

  bool failed() const { return failed_; }
  int lines() const { return lines_; }

 private:
  static constexpr size_t kSize = 1024;
  void raw(const char* s, size_t n) {
    // Keeps one byte free for the newline that end() adds, so len_ stays at or below 1023 while a
    // line is built.
    if (n > kSize - 1 - len_) {
      n = kSize - 1 - len_;
      cut_ = true;
    }
    memcpy(buf_ + len_, s, n);
    len_ += n;
  }

  Sink sink_;
  void* ctx_;
  char buf_[kSize];
  size_t len_ = 0;
  bool cut_ = false;
  bool failed_ = false;
  int lines_ = 0;
};

// A descriptor whose reader has gone gives EPIPE, never SIGPIPE: a debug
// client that hangs up in the middle of a dump must not end the daemon. A
// socket is sent to without the signal; a pipe (what a debug tool most often
// hands over) is written with SIGPIPE blocked on this thread for the call,
// and the one the write raised is taken, so the process's disposition and
// the thread's mask are as they were.
struct FdTarget {
  int fd;
  bool not_socket;
};

ssize_t write_some(FdTarget* target, const char* data, size_t len) {
  // Tries send() first and falls back once: ENOTSOCK sets not_socket, so later writes to the same
  // pipe or file skip the failing call.
  if (!target->not_socket) {
    ssize_t n = tarvex::sys::calls.send(target->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    target->not_socket = true;
  }
  return tarvex::sys::write_without_sigpipe(target->fd, data, len);
}

bool fd_sink(void* ctx, const char* data, size_t len) {
  auto* target = static_cast<FdTarget*>(ctx);
  // A write may take part of the data, so the loop goes on from where it stopped. EINTR is tried
  // again; another error, EAGAIN from a full non-blocking descriptor included, ends the dump,
  // possibly with part of a line already out.
  while (len > 0) {
    ssize_t n = write_some(target, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool string_sink(void* ctx, const char* data, size_t len) {
  static_cast<std::string*>(ctx)->append(data, len);
  return true;
}

// Known bits come out by name in table order, what is left as one hexadecimal number:
// POLLIN|POLLOUT gives "IN,OUT", and no bits at all give "0".
void events_text(int events, char* out, size_t size) {
  static constexpr struct {
    int bit;
    const char* name;
  } kBits[] = {{POLLIN, "IN"},   {POLLPRI, "PRI"}, {POLLOUT, "OUT"},  {POLLRDHUP, "RDHUP"},
               {POLLERR, "ERR"}, {POLLHUP, "HUP"}, {POLLNVAL, "NVAL"}};
  size_t len = 0;
  out[0] = '\0';
  for (const auto& b : kBits) {
    if ((events & b.bit) == 0) continue;
    len += static_cast<size_t>(snprintf(out + len, size - len, "%s%s", len ? "," : "", b.name));
    events &= ~b.bit;
    // snprintf returns the length it wanted, so len can pass size when the text is cut; going on
    // would wrap size - len and write past the buffer.
    if (len >= size) return;
  }
  if (events != 0) snprintf(out + len, size - len, "%s0x%x", len ? "," : "", events);
  if (out[0] == '\0') snprintf(out, size, "0");
}

int64_t ns_to_ms(uint64_t ns) {
  return static_cast<int64_t>(ns / 1000000);
}

const char* transaction_state(int32_t state) {
  switch (state) {
    case Transaction::kQueued:
      return "queued";
    case Transaction::kInFlight:
      return "in_flight";
    case Transaction::kFinished:
      return "finished";
    default:
      return "unknown";
  }
}

// What the library's own handler classes hold, from their public interface.
void handler_fields(LineWriter& w, FdHandler* h) {
  // The casts are tested one after another, not as alternatives, so a handler that is several of
  // these classes gets the fields of each.
  if (auto* device = dynamic_cast<DeviceFileHandler*>(h)) {
    w.field("path", device->path.c_str());
    w.field("buffered", static_cast<uint64_t>(device->buffer.length));
    w.field("retry", device->reopen_timer != nullptr ? "pending" : "none");
    w.field("reopen_delay_ms", static_cast<uint64_t>(device->reopen_delay));
    w.flag("tty", device->is_tty);
  }
  if (auto* data = dynamic_cast<DataProcessHandler*>(h)) {
    w.field("buffered", static_cast<uint64_t>(data->buffer.length));
  }
  if (auto* lines = dynamic_cast<MessageLineHandler*>(h)) {
    w.flag("trans_pending", lines->trans_pending);
    w.flag("discarding", lines->discarding);
  }
  if (auto* conn = dynamic_cast<LineConnection*>(h)) {
    OutputQueue& out = conn->output();
    w.field("queued", static_cast<uint64_t>(out.queued()));
    w.flag("above_mark", out.above_high_water());
    w.field("high_water", static_cast<uint64_t>(out.high_water()));
    w.field("low_water", static_cast<uint64_t>(out.low_water()));
    w.flag("paused", conn->reading_paused());
    w.flag("output_closed", out.closed());
  }
  if (auto* server = dynamic_cast<LocalServer*>(h)) {
    w.field("clients", static_cast<uint64_t>(server->client_count()));
    w.flag("backing_off", server->backing_off());
  }
  if (auto* post = dynamic_cast<LoopPost*>(h)) {
    w.field("pending", static_cast<uint64_t>(post->pending()));
  }
  if (auto* worker = dynamic_cast<ThreadBase*>(h)) {
    w.flag("started", worker->started != 0);
  }
  if (auto* notifier = dynamic_cast<DataNotifier*>(h)) {
    char name[256];
    tarvex::internal::function_name(reinterpret_cast<const void*>(notifier->callback), name,
                                    sizeof name);
    w.field("callback", notifier->callback != nullptr ? name : "none");
  }
  if (h->rate_timer != nullptr) w.field("rate_ms", static_cast<uint64_t>(h->rate_period));
}

// The library's own timer callbacks say what their data is.
void owner_fields(LineWriter& w, const TimerManager::Timer& t) {
  char name[256];
  // data is a void*, so the callback's address is the ground for the cast: with this function,
  // data is taken to be its DeviceFileHandler. For other callbacks the type is unknown and nothing
  // is printed.
  if (t.callback == &DeviceFileHandler::reopen_timer_func && t.data != nullptr) {
    auto* device = static_cast<DeviceFileHandler*>(t.data);
    tarvex::internal::class_name(typeid(*device), name, sizeof name);
    w.field("owner", name);
    w.field("path", device->path.c_str());
    w.field("retry", device->reopen_timer == &t ? "pending" : "none");
  } else if (t.callback == &FdHandler::rate_stat_timeout && t.data != nullptr) {
    auto* handler = static_cast<FdHandler*>(t.data);
    tarvex::internal::class_name(typeid(*handler), name, sizeof name);
    w.field("owner", name);
    w.field("owner_fd", handler->fd);
  }
}

bool transaction_lines(LineWriter& w, const TransactionManager& m, const char* owner) {
  w.begin("transactions");
  w.field("owner", owner);
  w.field("queued", static_cast<uint64_t>(m.trans_list.size()));
  if (!w.end()) return false;
  uint64_t pos = 0;
  char name[256];
  // A null entry still gets its line and its pos, without class and state, so the transaction
  // lines match the queued count.
  for (const Transaction* t : m.trans_list) {
    w.begin("transaction");
    w.field("owner", owner);
    w.field("pos", pos++);
    if (t != nullptr) {
      tarvex::internal::class_name(typeid(*t), name, sizeof name);
      w.field("class", name);
      w.field("state", transaction_state(t->state));
    }
    if (!w.end()) return false;
  }
  return true;
}

int write_dump(const Multiplexer& loop, LineWriter& w, const TransactionManager* const* extra,
               size_t extra_count) {
  // The lists are walked without a lock, so neither they nor the handlers may change during the
  // dump. Each section gives up with -1 as soon as the sink fails; otherwise the number of lines
  // comes back.
  const LoopFigures f = LoopInspect::figures(loop);
  w.begin("loop");
  w.field("handlers", static_cast<uint64_t>(loop.entries.size()));
  w.field("timers", static_cast<uint64_t>(loop.timers.timer_list.size()));
  w.field("passes", f.passes);
  w.field("events", f.events);
  w.field("timers_fired", f.timers_fired);
  w.field("slow_calls", f.slow_calls);
  w.field("wait_ms", ns_to_ms(f.wait_ns));
  w.field("work_ms", ns_to_ms(f.work_ns));
  w.field("watch_ms", LoopInspect::slow_watch(loop));
  w.flag("running", loop.running);
  if (!w.end()) return -1;

  char name[256];
  char events[64];
  for (const Multiplexer::PollingEntry& e : loop.entries) {
    FdHandler* h = e.handler;
    w.begin("handler");
    w.field("fd", h->fd);
    events_text(e.events, events, sizeof events);
    w.field("events", events);
    tarvex::internal::class_name(typeid(*h), name, sizeof name);
    w.field("class", name);
    handler_fields(w, h);
    if (!w.end()) return -1;
  }

  timespec now = {};
  // This clock also runs while the system is suspended. Should reading it fail, the timers are
  // still listed, with "?" for the time.
  const bool have_now = tarvex::sys::calls.clock_gettime(CLOCK_BOOTTIME, &now) == 0;
  for (const TimerManager::Timer* t : loop.timers.timer_list) {
    w.begin("timer");
    if (have_now) {
      // Held to the int range, as the loop's own wait is.
      int64_t ms = (static_cast<int64_t>(t->due.tv_sec) - now.tv_sec) * 1000 +
                   (t->due.tv_nsec - now.tv_nsec) / 1000000;
      w.field("due_in_ms", ms);
    } else {
      w.field("due_in_ms", "?");
    }
    // The symbol's text may hold " object=...", which becomes a field of its own.
    tarvex::internal::function_name(reinterpret_cast<const void*>(t->callback), name, sizeof name);
    // function_name() writes "? object=libx.so+0x1f0" when no symbol fits. Cutting the text there
    // gives callback=? object=libx.so+0x1f0; passed whole, the space and '=' would be escaped to
    // %20 and %3D.
    char* object = strstr(name, " object=");
    if (object != nullptr) *object = '\0';
    w.field("callback", name);
    if (object != nullptr) w.field("object", object + strlen(" object="));
    w.pointer("data", t->data);
    owner_fields(w, *t);
    if (!w.end()) return -1;
  }

  char owner[32];
  for (const Multiplexer::PollingEntry& e : loop.entries) {
    // A cross-cast: a handler that is also a TransactionManager has its queue listed under "fd"
    // and its descriptor; others give null and are passed over.
    auto* m = dynamic_cast<const TransactionManager*>(e.handler);
    if (m == nullptr) continue;
    snprintf(owner, sizeof owner, "fd%d", e.handler->fd);
    if (!transaction_lines(w, *m, owner)) return -1;
  }
  // The label keeps the array index, null entries counted: {a, null, b} yields extra0 and extra2.
  // A null extra skips the loop whatever extra_count says.
  for (size_t i = 0; extra != nullptr && i < extra_count; ++i) {
    if (extra[i] == nullptr) continue;
    snprintf(owner, sizeof owner, "extra%zu", i);
    if (!transaction_lines(w, *extra[i], owner)) return -1;
  }
  return w.lines();
}

}  // namespace

// Returns a copy of the figures, or a value-initialised LoopFigures when no state is found for
// this loop.
LoopFigures LoopInspect::figures(const Multiplexer& loop) {
  const tarvex::internal::LoopState* s = tarvex::internal::find_loop_state(&loop);
  return s != nullptr ? s->figures : LoopFigures{};
}

// A non-zero threshold goes through loop_state(), zero through find_loop_state(), where null means
// there is no watch to turn off.
void LoopInspect::set_slow_watch(Multiplexer& loop, unsigned int threshold_ms) {
  tarvex::internal::LoopState* s = threshold_ms != 0 ? tarvex::internal::loop_state(&loop)
                                                     : tarvex::internal::find_loop_state(&loop);
  if (s == nullptr) return;
  // Widened before the multiplication: in 32 bits anything from 4295 ms up would wrap. 250 ms is
  // stored as 250000000. Relaxed order is enough for the number itself but publishes nothing else
  // to a thread that reads it.
  s->watch_ns.store(static_cast<int64_t>(threshold_ms) * 1000000, std::memory_order_relaxed);
  if (threshold_ms == 0) s->slow_lines.reset();
}

unsigned int LoopInspect::slow_watch(const Multiplexer& loop) {
  const tarvex::internal::LoopState* s = tarvex::internal::find_loop_state(&loop);
  if (s == nullptr) return 0;
  return static_cast<unsigned int>(s->watch_ns.load(std::memory_order_relaxed) / 1000000);
}

int LoopInspect::dump(const Multiplexer& loop, int fd, const TransactionManager* const* extra,
                      size_t extra_count) {
  // not_socket starts false, so each dump finds out anew what kind of descriptor it has. fd is
  // left open for the caller.
  FdTarget target{fd, false};
  LineWriter w(&fd_sink, &target);
  return write_dump(loop, w, extra, extra_count);
}

std::string LoopInspect::dump(const Multiplexer& loop, const TransactionManager* const* extra,
                              size_t extra_count) {
  std::string text;
  LineWriter w(&string_sink, &text);
  // string_sink() returns true each time, so the dump cannot stop early and the result need not be
  // checked.
  write_dump(loop, w, extra, extra_count);
  return text;
}
