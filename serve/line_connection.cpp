// SPDX-License-Identifier: Apache-2.0
#include <tarvex/line_connection.h>
#include <tarvex/multiplexer.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "handlers/stream_read.h"
#include "internal/sys_calls.h"

namespace {
// How long a connection that closed once flushed waits for the client's end
// of input after shutting down its writing side.
constexpr unsigned int kLingerMs = 2000;
// push()'s limit for a connection with no high-water mark.
constexpr size_t kDefaultPushLimit = 64 * 1024;
}  // namespace

class LineConnectionOps {
 public:
  using State = LineConnection::State;
  using Input = LineConnection::Input;
  using Hold = LineConnection::Hold;

  // Why requests are not read, in the order they are checked.
  enum class Pause { none, over, closing, input_ended, output, transaction };

  static Pause pause(const LineConnection& c) {
    if (c.state_ == State::over) return Pause::over;
    if (c.state_ != State::open) return Pause::closing;
    if (c.input_ == Input::ended) return Pause::input_ended;
    if (c.out_.above_high_water() || (c.trans_pending && c.hold_ != Hold::daemon)) {
      return Pause::output;
    }
    if (c.trans_pending) return Pause::transaction;
    return Pause::none;
  }

  static bool wants_lines(const LineConnection& c) { return pause(c) == Pause::none; }

  // The transitions of the connection's life: open -> closing -> lingering ->
  // over, where closing and lingering may be skipped. Entering over is
  // disconnect(); the others follow.

  // close_when_flushed(): the replies go out, then the end.
  static void enter_closing(LineConnection& c) {
    c.state_ = State::closing;
    if (c.input_ != Input::ended) c.add_events(POLLIN);  // read and dropped from now on
    c.out_.close_when_flushed();
  }

  // abort(): the replies are dropped, and the end follows from the loop.
  static void enter_closing_aborted(LineConnection& c) {
    c.state_ = State::closing;
    c.del_events(POLLIN);
    c.out_.abort();
  }

  // Ends the connection with `err`: unregisters, closes and reports. The last
  // step of every path: on_disconnect may destroy the connection.
  static void disconnect(LineConnection& c, int err) {
    if (c.state_ == State::over) return;
    c.state_ = State::over;
    if (c.linger_ != nullptr) {
      c.multiplexer->timers.del_timer(c.linger_);
      c.linger_ = nullptr;
    }
    c.out_.discard();
    c.multiplexer->unregister_fd(&c);
    c.FdHandler::close();
    c.on_disconnect(err);
  }

  // The peer sent everything it will send: finish once every transaction has
  // ended and every reply is written.
  static void finish_when_done(LineConnection& c) {
    c.del_events(POLLIN | POLLRDHUP);
    // Kept for pushes: the peer's hang-up (POLLHUP, or a failed write) or the
    // daemon ends it. POLLPRI, which a local stream socket never reports,
    // keeps the descriptor polled, so the hang-up is seen while no output
    // waits.
    if (c.serve_after_input_end_) {
      c.add_events(POLLPRI);
      return;
    }
    if (!c.trans_pending) c.out_.close_when_flushed();
  }

  // The low mark's work, before the daemon's hook.
  static void low_water(LineConnection& c) {
    if (c.hold_ != Hold::daemon && c.trans_pending) {
      const bool with_line = c.hold_ == Hold::output_line;
      c.hold_ = Hold::daemon;
      if (with_line) {
        // The request that came while the output was above high water.
        std::string line;
        line.swap(c.held_line_);
        if (c.on_request(reinterpret_cast<const uint8_t*>(line.data()), line.size())) return;
        if (c.out_.above_high_water() || c.state_ != State::open) {
          c.hold_ = Hold::output;
          return;
        }
      }
      // Hands on the requests waiting in the buffer, then asks for input again.
      c.trans_finished();
    } else if (wants_lines(c)) {
      c.add_events(POLLIN);
    }
  }

  // Every reply of a connection closing once flushed is written. Closing now,
  // with input the client sent since still unread, would make the kernel
  // reset the connection, and the client could lose the end of the replies:
  // the writing side is shut down instead (the client reads the end of the
  // replies), and the input is dropped until the client's end or the linger
  // time. False when that cannot be done: the caller closes at once.
  static bool linger(LineConnection& c) {
    if (tarvex::sys::calls.shutdown(c.fd, SHUT_WR) != 0) return false;
    c.linger_ = c.multiplexer->timers.create_timer(kLingerMs, linger_over, &c);
    if (c.linger_ == nullptr) return false;
    c.state_ = State::lingering;
    c.add_events(POLLIN);
    return true;
  }

  static void linger_over(void* conn) {
    LineConnection& c = *static_cast<LineConnection*>(conn);
    c.linger_ = nullptr;
    disconnect(c, 0);
  }

  static void linger_aborted(void* conn) {
    LineConnection& c = *static_cast<LineConnection*>(conn);
    c.linger_ = nullptr;
    disconnect(c, ECONNABORTED);
  }

  // While closing: one read of what the client sent, dropped; no request is
  // served any more.
  static void drop_input(LineConnection& c, int events) {
    if ((events & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
    const bool lingering = c.state_ == State::lingering;
    if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // The peer is gone: nothing is left to wait for, and a reply still
      // queued could not reach it.
      disconnect(c, lingering ? 0 : (events & POLLHUP) != 0 ? EPIPE : ECONNRESET);
      return;
    }
    if (c.input_ == Input::ended) {
      // Nothing more comes; asked for again by trans_finished().
      c.del_events(POLLIN | POLLRDHUP);
      return;
    }
    uint8_t sink[4096];
    const ssize_t n = tarvex::sys::calls.read(c.fd, sink, sizeof sink);
    if (n > 0) return;
    const int err = n == 0 ? 0 : errno;
    if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) return;
    if (lingering) {
      disconnect(c, 0);  // every reply was written before
    } else if (n == 0) {
      // The client's end of input: the replies still go out, then the end.
      c.input_ = Input::ended;
      c.del_events(POLLIN | POLLRDHUP);
    } else {
      disconnect(c, err);
    }
  }

  // The library's read step, with the connection's policy: the end of the
  // stream leaves the replies to be written. Returns false when the
  // connection is over.
  static bool read_lines(LineConnection& c, int events) {
    using tarvex::internal::ReadResult;
    const tarvex::internal::StreamRead r =
        tarvex::internal::read_into(c.fd, c.buffer, [&c](size_t) { c.process_data(c.buffer); });
    switch (r.result) {
      case ReadResult::data:
        // A request that closed the connection: what the client sends from
        // now on is read and dropped.
        if (c.state_ == State::closing) c.add_events(POLLIN);
        return c.state_ != State::over;
      case ReadResult::full:
        // The lines leave no full buffer behind unless a transaction holds
        // them, and then nothing is read.
        disconnect(c, ENOBUFS);
        return false;
      case ReadResult::end:
        if ((events & POLLHUP) != 0) {
          // Not only the end of the requests: the peer is gone, and no reply
          // could reach it, even for a request still pending.
          disconnect(c, EPIPE);
          return false;
        }
        c.input_ = Input::ended;
        finish_when_done(c);
        return true;
      case ReadResult::again:
        return true;
      case ReadResult::error:
        if (r.err == EINTR) return true;
        disconnect(c, r.err);
        return false;
    }
    return false;
  }
};

using Ops = LineConnectionOps;

void LineConnection::Output::on_high_water(OutputQueue& /*queue*/) {
  conn_->del_events(POLLIN);
  conn_->on_output_high_water();
}

void LineConnection::Output::on_low_water(OutputQueue& /*queue*/) {
  LineConnection& c = *conn_;
  Ops::low_water(c);
  if (c.state_ != State::over) c.on_output_low_water();
}

void LineConnection::Output::on_output_closed(OutputQueue& /*queue*/, int err) {
  LineConnection& c = *conn_;
  if (err == 0 && c.state_ == State::closing && c.input_ != Input::ended && Ops::linger(c)) {
    return;
  }
  Ops::disconnect(c, err);
}

LineConnection::LineConnection(int fd, Multiplexer* multiplexer, unsigned long size,
                               unsigned long max_line_len, size_t high_water, size_t low_water)
    : MessageLineHandler(fd, multiplexer, size, max_line_len),
      listener_(this),
      out_(this, &listener_, high_water, low_water),
      state_(State::open),
      input_(Input::open),
      hold_(Hold::daemon),
      linger_(nullptr),
      push_limit_(high_water == 0             ? kDefaultPushLimit
                  : high_water > SIZE_MAX / 2 ? SIZE_MAX
                                              : 2 * high_water),
      push_overflow_(PushOverflow::drop_message),
      strip_cr_(false),
      serve_after_input_end_(false) {}

LineConnection::~LineConnection() {
  if (linger_ != nullptr) multiplexer->timers.del_timer(linger_);
}

int LineConnection::start() {
  if (fd < 0) {
    // Polled, it would never report anything: the client could never end.
    errno = EBADF;
    return -1;
  }
  // Replies queued before the registration are written once it is made.
  const int out = out_.queued() != 0 ? POLLOUT : 0;
  if (multiplexer->register_fd(this, POLLIN | POLLRDHUP | out) != 0) {
    errno = EBUSY;
    return -1;
  }
  return 0;
}

void LineConnection::process(int events) {
  if (state_ == State::over) return;
  if ((events & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) {
    if (!out_.process(events) || state_ == State::over) return;
  }
  if (state_ != State::open) {
    Ops::drop_input(*this, events);
    return;
  }
  const bool lines = Ops::wants_lines(*this);
  if (lines && (events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    // While the lines are served a hang-up is left to the read: it finds the
    // end (or the error) behind the last request, which is still served.
    Ops::read_lines(*this, events);
    return;
  }
  if ((events & POLLIN) != 0) {
    // Asked for again by trans_finished() while the output is above high
    // water, or reported once more after the end of the stream.
    del_events(POLLIN);
    if (input_ == Input::ended) Ops::finish_when_done(*this);
    if (state_ == State::over) return;
  }
  if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0 && !lines) {
    // The peer is gone while its lines are paused: no reply can reach it.
    Ops::disconnect(*this, (events & POLLHUP) != 0 ? EPIPE : ECONNRESET);
    return;
  }
  if ((events & POLLPRI) != 0) {
    // Urgent data on a socket that has it: asked for only to watch for the
    // hang-up, and not worth a report at every pass; a push finds the peer
    // gone instead.
    del_events(POLLPRI);
  }
  if ((events & POLLRDHUP) != 0 && !lines && input_ == Input::open) {
    // Only the peer's writing side is shut: it still reads, and what it sent
    // before is read once the lines resume. Level-triggered, the bit would be
    // reported at every pass, so it is no longer asked for.
    input_ = Input::shut_seen;
    del_events(POLLRDHUP);
  }
}

bool LineConnection::process_line(const uint8_t* line, size_t len) {
  if (strip_cr_ && len > 0 && line[len - 1] == '\r') --len;
  hold_ = Hold::daemon;
  if (state_ == State::over) {
    hold_ = Hold::output;  // nothing ends this pause: the connection is over
    return true;
  }
  // No request is served once closing: the line is dropped, and so are the
  // next ones, without a pause that would leave the client's input unread.
  if (state_ != State::open) return false;
  if (out_.above_high_water()) {
    // Above the mark already (a reply sent outside a request, before
    // trans_finished() handed this line on): the line waits for the low mark.
    held_line_.assign(reinterpret_cast<const char*>(line), len);
    hold_ = Hold::output_line;
    return true;
  }
  if (on_request(line, len)) return true;
  if (state_ == State::over) {
    hold_ = Hold::output;
    return true;
  }
  if (state_ != State::open) return false;
  if (out_.above_high_water()) {
    hold_ = Hold::output;  // on_low_water ends this pause
    return true;
  }
  return false;
}

bool LineConnection::reply(const void* data, size_t len) {
  if (state_ != State::open) return false;
  return out_.send(data, len);
}

bool LineConnection::push(const void* data, size_t len) {
  if (data == nullptr && len != 0) {
    errno = EINVAL;
    return false;
  }
  if (state_ != State::open) return false;
  if (input_ == Input::ended && !serve_after_input_end_) return false;
  // A limit of 0 admits nothing, not even a message of 0 bytes.
  if (push_limit_ == 0 || len > push_limit_ || out_.queued() > push_limit_ - len) {
    if (push_overflow_ == PushOverflow::drop_client) abort();
    return false;
  }
  return out_.send(data, len);
}

void LineConnection::set_push_limit(size_t limit, PushOverflow policy) {
  push_limit_ = limit;
  push_overflow_ = policy;
}

void LineConnection::set_strip_cr(bool on) {
  strip_cr_ = on;
}

void LineConnection::set_serve_after_input_end(bool on) {
  serve_after_input_end_ = on;
}

void LineConnection::on_output_high_water() {}

void LineConnection::on_output_low_water() {}

void LineConnection::close_when_flushed() {
  if (state_ != State::open) return;
  Ops::enter_closing(*this);
}

void LineConnection::abort() {
  if (state_ == State::over) return;
  if (state_ == State::lingering) {
    // The replies are written and the output is over; only the wait for the
    // client's end is cut short, and the end still comes from the loop.
    TimerManager::Timer* now = multiplexer->timers.create_timer(0, Ops::linger_aborted, this);
    if (now == nullptr) return;  // no clock: the linger time ends it
    multiplexer->timers.del_timer(linger_);
    linger_ = now;
    return;
  }
  Ops::enter_closing_aborted(*this);
}

OutputQueue& LineConnection::output() {
  return out_;
}

bool LineConnection::reading_paused() const {
  return !Ops::wants_lines(*this);
}

void LineConnection::on_closed() {
  Ops::disconnect(*this, 0);
}

void LineConnection::on_error(int err) {
  Ops::disconnect(*this, err);
}
