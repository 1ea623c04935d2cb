// SPDX-License-Identifier: Apache-2.0
#include <tarvex/device_line_handler.h>
#include <tarvex/multiplexer.h>

#include <errno.h>
#include <poll.h>

#include <cstring>
#include <string>

#include "handlers/device_retry_log.h"
#include "handlers/stream_read.h"
#include "internal/throttle.h"
#include "log/log_internal.h"

namespace {

constexpr int kGoneEvents = POLLHUP | POLLERR | POLLNVAL;

// The tail of a throttled line: how many were held back since the last one.
std::string since(unsigned int held) {
  return held == 0 ? std::string() : " (" + std::to_string(held) + " more since the last line)";
}

}  // namespace

struct DeviceLineHandler::Throttles {
  tarvex::internal::LineThrottle dropped;
  tarvex::internal::LineThrottle gone;
};

struct DeviceLineSteps {
  // The longest line served: a line and its newline must fit in the buffer.
  static unsigned long longest(const DeviceLineHandler& h, const DataBuffer& buf) {
    const unsigned long fits = buf.capacity == 0 ? 0 : buf.capacity - 1;
    return h.max_line_len < fits ? h.max_line_len : fits;
  }

  static void log_dropped(const DeviceLineHandler& h, unsigned long limit) {
    unsigned int held = 0;
    if (!h.throttles_->dropped.admit(&held)) return;
    TARVEX_LOG_WARN("DeviceLineHandler: %s: line longer than %lu bytes dropped%s\n", h.path.c_str(),
                    limit, since(held).c_str());
  }

  // Hands on the complete lines of the unread input until one starts a
  // transaction. The first h.scanned_ bytes are known to hold no newline.
  static void serve_lines(DeviceLineHandler& h, DataBuffer& buf) {
    const unsigned long limit = longest(h, buf);
    const uint8_t* p = buf.data + buf.offset;
    size_t n = buf.length;
    size_t searched = h.scanned_ <= n ? h.scanned_ : 0;
    while (n > 0 && !h.trans_pending_) {
      const void* lf = std::memchr(p + searched, '\n', n - searched);
      if (lf == nullptr) break;
      size_t len = static_cast<size_t>(static_cast<const uint8_t*>(lf) - p);
      searched = 0;
      const uint8_t* line = p;
      p += len + 1;
      n -= len + 1;
      if (h.discarding_) {
        h.discarding_ = false;
        continue;
      }
      if (len > limit) {
        log_dropped(h, limit);
        continue;
      }
      if (h.strip_cr && len > 0 && line[len - 1] == '\r') --len;
      const bool was_open = h.fd >= 0;
      h.in_line_ = true;
      h.finished_in_line_ = false;
      const bool started = h.process_line(line, len);
      h.in_line_ = false;
      if (was_open && h.fd < 0) {
        n = 0;  // closed from inside the line: what follows is not handed on
        break;
      }
      if (started && !h.finished_in_line_) {
        h.trans_pending_ = true;
        h.del_events(POLLIN);
      }
    }
    if (!h.trans_pending_ && n > limit) {
      // An unfinished line already too long: dropped now, and input up to its
      // newline with it.
      if (!h.discarding_) log_dropped(h, limit);
      h.discarding_ = true;
      n = 0;
    } else if (h.discarding_) {
      n = 0;  // still inside a dropped line
    }
    // Behind a transaction what is left stays where it is (the read step
    // moves it when a read needs the room): a transaction per line moves no
    // bytes. Otherwise the unfinished line goes to the front, so that room
    // follows it.
    if (h.trans_pending_) {
      buf.offset = static_cast<size_t>(p - buf.data);
    } else {
      if (n > 0 && p != buf.data) std::memmove(buf.data, p, n);
      buf.offset = 0;
    }
    buf.length = n;
    h.scanned_ = h.trans_pending_ ? 0 : n;
  }

  // Back to a closed device with nothing of the old one left; the retry is
  // armed when there is a path. The hook comes last: it may destroy `h`.
  static void gone(DeviceLineHandler& h, int err) {
    unsigned int held = 0;
    if (h.throttles_->gone.admit(&held)) {
      TARVEX_LOG_WARN("DeviceLineHandler: %s gone: %s%s\n", h.path.c_str(),
                      err == 0 ? "hang-up" : strerror(err), since(held).c_str());
    }
    h.out_.reset();
    h.close_unreg();
    h.buffer.offset = 0;
    h.buffer.length = 0;
    h.scanned_ = 0;
    h.discarding_ = false;
    h.trans_pending_ = false;
    if (!h.path.empty() && h.reopen_timer == nullptr) {
      h.reopen_timer = h.multiplexer->timers.create_timer(
          h.reopen_delay, &DeviceFileHandler::reopen_timer_func, &h);
    }
    h.on_gone(err);  // last: may destroy the handler
  }

  static void opened(DeviceFileHandler* handler, void* /*user_data*/) {
    auto* h = static_cast<DeviceLineHandler*>(handler);
    h->out_.reset();
    h->buffer.offset = 0;
    h->buffer.length = 0;
    h->scanned_ = 0;
    h->discarding_ = false;
    h->trans_pending_ = false;
    h->on_opened();  // last: may destroy the handler
  }
};

// Its own open notification tells it apart (a subclass must not set another).
bool tarvex::internal::is_line_device(const DeviceFileHandler* self) {
  return self->callback == &DeviceLineSteps::opened;
}

DeviceLineHandler::DeviceLineHandler(const std::string& path, Multiplexer* multiplexer, bool is_tty,
                                     unsigned long size, unsigned long max_line_len)
    : DeviceFileHandler(path, size, multiplexer, is_tty),
      max_line_len(max_line_len),
      throttles_(new Throttles) {
  register_open_notify(&DeviceLineSteps::opened, this);
}

DeviceLineHandler::~DeviceLineHandler() {
  if (alive_ != nullptr) *alive_ = false;
  out_.reset();  // before the descriptor goes, so it withdraws POLLOUT from a live entry
}

void DeviceLineHandler::Output::on_output_closed(OutputQueue& /*queue*/, int err) {
  // A write failed: the device is as gone as when its read fails.
  DeviceLineSteps::gone(*self_, err);
}

void DeviceLineHandler::process(int events) {
  bool alive = true;
  bool* outer = alive_;
  alive_ = &alive;
  struct Restore {
    DeviceLineHandler* self;
    bool* alive;
    bool* outer;
    ~Restore() {
      if (*alive) self->alive_ = outer;
    }
  } restore{this, &alive, outer};

  if (out_ != nullptr && (events & (POLLOUT | POLLERR | POLLHUP)) != 0 && out_->queued() > 0) {
    if (!out_->process(events)) return;  // the queue's end report destroyed it
    if (!alive || fd < 0) return;
  }
  if ((events & POLLIN) == 0) {
    if (events & POLLNVAL) {
      // The number is no longer ours and may name another descriptor by now:
      // it is dropped, never closed.
      multiplexer->unregister_fd(this);
      fd = -1;
      DeviceLineSteps::gone(*this, EBADF);
      return;
    }
    if (events & kGoneEvents) DeviceLineSteps::gone(*this, (events & POLLERR) ? EIO : 0);
    return;
  }
  using tarvex::internal::ReadResult;
  const tarvex::internal::StreamRead r = tarvex::internal::read_into(fd, buffer, [this](size_t n) {
    if (rate_timer != nullptr) rate_bytes += static_cast<uint64_t>(n);
    DeviceLineSteps::serve_lines(*this, buffer);
  });
  switch (r.result) {
    case ReadResult::data:  // the handler may be gone by now
    case ReadResult::again:
      return;
    case ReadResult::full:
      // Only while a transaction holds the lines; input waits for its end.
      del_events(POLLIN);
      return;
    case ReadResult::end:
      DeviceLineSteps::gone(*this, 0);
      return;
    case ReadResult::error:
      if (r.err == EINTR || r.err == ENODATA) return;
      // A pty whose other side closed fails with EIO; a removed USB adapter
      // with ENODEV or EIO, usually together with a hang-up report.
      DeviceLineSteps::gone(*this, r.err);
      return;
  }
}

int DeviceLineHandler::process_data(DataBuffer& buf) {
  DeviceLineSteps::serve_lines(*this, buf);
  return 0;
}

void DeviceLineHandler::on_opened() {}

void DeviceLineHandler::on_gone(int /*err*/) {}

bool DeviceLineHandler::send(const void* data, size_t len) {
  if (data == nullptr && len != 0) {
    errno = EINVAL;
    return false;
  }
  if (fd < 0) {
    errno = ENODEV;
    return false;
  }
  if (out_ == nullptr) out_.reset(new OutputQueue(this, &listener_, 0, 0));
  if (len > kMaxQueuedOutput - out_->queued()) {  // never wraps: queued() stays within the bound
    errno = ENOBUFS;
    return false;
  }
  if (len == 0) return true;
  if (!out_->send(data, len)) {
    errno = EPIPE;
    return false;
  }
  return true;
}

bool DeviceLineHandler::send_line(const std::string& line, bool crlf) {
  std::string whole = line;
  whole += crlf ? "\r\n" : "\n";
  return send(whole.data(), whole.size());
}

size_t DeviceLineHandler::queued_output() const {
  return out_ == nullptr ? 0 : out_->queued();
}

void DeviceLineHandler::trans_finished() {
  trans_pending_ = false;
  if (in_line_) {
    finished_in_line_ = true;
    return;
  }
  if (fd < 0) return;
  DeviceLineSteps::serve_lines(*this, buffer);
  if (!trans_pending_) add_events(POLLIN);
}
