// SPDX-License-Identifier: Apache-2.0
#include <tarvex/line_connection.h>
#include <tarvex/multiplexer.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/sys_calls.h"

namespace {
// How long a connection that closed once flushed waits for the client's end
// of input after shutting down its writing side.
constexpr unsigned int kLingerMs = 2000;
}  // namespace

class LineConnectionOps {
 public:
  static bool wants_lines(const LineConnection& c) {
    return !c.trans_pending && !c.out_.above_high_water() && !c.peer_done_ && !c.closing_ &&
           !c.over_;
  }

  // Ends the connection with `err`: unregisters, closes and reports. The last
  // step of every path: on_disconnect may destroy the connection.
  static void disconnect(LineConnection& c, int err) {
    if (c.over_) return;
    c.over_ = true;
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
    if (!c.trans_pending) c.out_.close_when_flushed();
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
    const bool lingering = c.linger_ != nullptr;
    if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // The peer is gone: nothing is left to wait for, and a reply still
      // queued could not reach it.
      disconnect(c, lingering ? 0 : (events & POLLHUP) != 0 ? EPIPE : ECONNRESET);
      return;
    }
    if (c.peer_done_) {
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
      c.peer_done_ = true;
      c.del_events(POLLIN | POLLRDHUP);
    } else {
      disconnect(c, err);
    }
  }

  // One read, as DataProcessHandler makes it, except that the end of the
  // stream leaves the replies to be written. Returns false when the
  // connection is over.
  static bool read_lines(LineConnection& c, int events) {
    DataBuffer& buf = c.buffer;
    const size_t used = buf.offset + buf.length;
    if (used >= buf.capacity) {
      // The lines leave no full buffer behind unless a transaction holds
      // them, and then nothing is read.
      disconnect(c, ENOBUFS);
      return false;
    }
    const ssize_t n = tarvex::sys::calls.read(c.fd, buf.data + used, buf.capacity - used);
    if (n > 0) {
      buf.length += static_cast<size_t>(n);
      c.process_data(buf);
      // A request that closed the connection: what the client sends from now
      // on is read and dropped.
      if (c.closing_ && !c.over_) c.add_events(POLLIN);
      return !c.over_;
    }
    if (n == 0) {
      if ((events & POLLHUP) != 0) {
        // Not only the end of the requests: the peer is gone, and no reply
        // could reach it, even for a request still pending.
        disconnect(c, EPIPE);
        return false;
      }
      c.peer_done_ = true;
      finish_when_done(c);
      return true;
    }
    const int err = errno;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return true;
    disconnect(c, err);
    return false;
  }
};

using Ops = LineConnectionOps;

void LineConnection::Output::on_high_water(OutputQueue& /*queue*/) {
  conn_->del_events(POLLIN);
}

void LineConnection::Output::on_low_water(OutputQueue& /*queue*/) {
  if (conn_->held_ && conn_->trans_pending) {
    LineConnection& c = *conn_;
    c.held_ = false;
    if (c.has_held_line_) {
      // The request that came while the output was above high water.
      c.has_held_line_ = false;
      std::string line;
      line.swap(c.held_line_);
      if (c.on_request(reinterpret_cast<const uint8_t*>(line.data()), line.size())) return;
      if (c.out_.above_high_water() || c.closing_ || c.over_) {
        c.held_ = true;
        return;
      }
    }
    // Hands on the requests waiting in the buffer, then asks for input again.
    c.trans_finished();
  } else if (Ops::wants_lines(*conn_)) {
    conn_->add_events(POLLIN);
  }
}

void LineConnection::Output::on_output_closed(OutputQueue& /*queue*/, int err) {
  LineConnection& c = *conn_;
  if (err == 0 && c.closing_ && !c.peer_done_ && Ops::linger(c)) return;
  Ops::disconnect(c, err);
}

LineConnection::LineConnection(int fd, Multiplexer* multiplexer, unsigned long size,
                               unsigned long max_line_len, size_t high_water, size_t low_water)
    : MessageLineHandler(fd, multiplexer, size, max_line_len),
      listener_(this),
      out_(this, &listener_, high_water, low_water),
      peer_done_(false),
      rdhup_(false),
      closing_(false),
      held_(false),
      has_held_line_(false),
      over_(false),
      linger_(nullptr) {}

LineConnection::~LineConnection() {
  if (linger_ != nullptr) multiplexer->timers.del_timer(linger_);
}

int LineConnection::start() {
  // Replies queued before the registration are written once it is made.
  const int out = out_.queued() != 0 ? POLLOUT : 0;
  return multiplexer->register_fd(this, POLLIN | POLLRDHUP | out);
}

void LineConnection::process(int events) {
  if (over_) return;
  if ((events & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) {
    if (!out_.process(events) || over_) return;
  }
  if (closing_) {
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
    if (peer_done_) Ops::finish_when_done(*this);
    if (over_) return;
  }
  if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0 && !lines) {
    // The peer is gone while its lines are paused: no reply can reach it.
    Ops::disconnect(*this, (events & POLLHUP) != 0 ? EPIPE : ECONNRESET);
    return;
  }
  if ((events & POLLRDHUP) != 0 && !lines && !rdhup_) {
    // Only the peer's writing side is shut: it still reads, and what it sent
    // before is read once the lines resume. Level-triggered, the bit would be
    // reported at every pass, so it is no longer asked for.
    rdhup_ = true;
    del_events(POLLRDHUP);
  }
}

bool LineConnection::process_line(const uint8_t* line, size_t len) {
  held_ = false;
  if (over_) {
    held_ = true;
    return true;
  }
  // No request is served once closing: the line is dropped, and so are the
  // next ones, without a pause that would leave the client's input unread.
  if (closing_) return false;
  if (out_.above_high_water()) {
    // Above the mark already (a reply sent outside a request, before
    // trans_finished() handed this line on): the line waits for the low mark.
    held_line_.assign(reinterpret_cast<const char*>(line), len);
    has_held_line_ = true;
    held_ = true;
    return true;
  }
  if (on_request(line, len)) return true;
  if (over_) {
    held_ = true;
    return true;
  }
  if (closing_) return false;
  if (out_.above_high_water()) {
    held_ = true;  // on_low_water ends this pause
    return true;
  }
  return false;
}

bool LineConnection::reply(const void* data, size_t len) {
  if (over_ || closing_) return false;
  return out_.send(data, len);
}

void LineConnection::close_when_flushed() {
  if (over_ || closing_) return;
  closing_ = true;
  if (!peer_done_) add_events(POLLIN);  // read and dropped from now on
  out_.close_when_flushed();
}

void LineConnection::abort() {
  if (over_) return;
  if (linger_ != nullptr) {
    // The replies are written and the output is over; only the wait for the
    // client's end is cut short, and the end still comes from the loop.
    TimerManager::Timer* now = multiplexer->timers.create_timer(0, Ops::linger_aborted, this);
    if (now == nullptr) return;  // no clock: the linger time ends it
    multiplexer->timers.del_timer(linger_);
    linger_ = now;
    return;
  }
  closing_ = true;
  del_events(POLLIN);
  out_.abort();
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
