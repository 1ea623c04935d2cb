// SPDX-License-Identifier: Apache-2.0
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/output_queue.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "internal/sys_calls.h"

namespace {
// Queued bytes are copied once, into blocks of this size (or of the size of
// a larger send), freed as soon as they are written; one emptied block is
// kept for the next burst.
constexpr size_t kBlock = 16 * 1024;
// send_external() copies pieces shorter than this, as send() does: a write of
// their own would cost more than the copy.
constexpr size_t kCopyBelow = 4096;

}  // namespace

class OutputQueueOps {
 public:
  // One write of what the kernel takes now; -1 with errno on failure (EAGAIN
  // when it takes nothing).
  static ssize_t write_some(OutputQueue& q, const uint8_t* data, size_t len) {
    const int fd = q.owner_->fd;
    for (;;) {
      ssize_t n;
      if (q.socket_ != 0) {
        n = tarvex::sys::calls.send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) {
          q.socket_ = 0;
          continue;
        }
        if (n >= 0) q.socket_ = 1;
      } else {
        n = tarvex::sys::write_without_sigpipe(fd, data, len);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        errno = EAGAIN;  // nothing taken: wait for POLLOUT like for EAGAIN
        return -1;
      }
      return n;
    }
  }

  // Writes queued bytes until the kernel stops taking them. False with errno
  // set when a write failed for another reason than a full buffer.
  static bool flush(OutputQueue& q) {
    while (!q.blocks_.empty()) {
      OutputQueue::Block& b = q.blocks_.front();
      const size_t rest = b.end - b.begin;
      const ssize_t n = write_some(q, b.data + b.begin, rest);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      b.begin += static_cast<size_t>(n);
      q.queued_ -= static_cast<size_t>(n);
      q.written_ += static_cast<uint64_t>(n);
      if (b.begin == b.end) pop_front(q);
      // A short write means the kernel's buffer is full: the next one would
      // only return EAGAIN.
      if (static_cast<size_t>(n) < rest) break;
    }
    return true;
  }

  // Queues a copy of `len` bytes; false, with the queue as it was, when no
  // block for them can be had. The library is built without exceptions, so
  // the block comes from the nothrow operator new and its failure is a
  // result; a node of the list (rare: one per many blocks) comes from the
  // throwing one, whose failure ends the process.
  static bool append(OutputQueue& q, const uint8_t* p, size_t len) {
    OutputQueue::Block* tail = nullptr;
    size_t k = 0;
    if (!q.blocks_.empty() && q.blocks_.back().owned) {
      tail = &q.blocks_.back();
      k = std::min(len, tail->size - tail->end);
    }
    const size_t rest = len - k;
    if (rest > 0) {
      const size_t size = std::max(rest, kBlock);
      const bool reuse = size == kBlock && q.spare_ != nullptr;
      uint8_t* const data = reuse ? q.spare_ : new (std::nothrow) uint8_t[size];
      if (data == nullptr) return false;
      // References to the elements (`tail`) stay valid across push_back.
      q.blocks_.push_back(OutputQueue::Block{data, size, 0, rest, true, nullptr, nullptr});
      if (reuse) q.spare_ = nullptr;
      std::memcpy(data, p + k, rest);
    }
    if (k > 0) {
      std::memcpy(tail->data + tail->end, p, k);
      tail->end += k;
    }
    q.queued_ += len;
    return true;
  }

  static void append_external(OutputQueue& q, const uint8_t* p, size_t len, void (*release)(void*),
                              void* ctx) {
    q.blocks_.push_back(
        OutputQueue::Block{const_cast<uint8_t*>(p), len, 0, len, false, release, ctx});
    q.queued_ += len;
  }

  static void free_block(OutputQueue& q, OutputQueue::Block& b) {
    if (!b.owned) {
      if (b.release != nullptr) b.release(b.ctx);
    } else if (b.size == kBlock && q.spare_ == nullptr) {
      q.spare_ = b.data;
    } else {
      delete[] b.data;
    }
  }

  static void pop_front(OutputQueue& q) {
    OutputQueue::Block b = q.blocks_.front();
    q.blocks_.pop_front();
    free_block(q, b);
  }

  static void drop(OutputQueue& q) {
    std::deque<OutputQueue::Block> blocks;
    blocks.swap(q.blocks_);
    q.queued_ = 0;
    for (OutputQueue::Block& b : blocks) free_block(q, b);
    delete[] q.spare_;
    q.spare_ = nullptr;
    q.above_ = false;
  }

  static void set_pollout(OutputQueue& q, bool on) {
    if (on == q.pollout_) return;
    if (on) {
      q.pollout_ = q.owner_->add_events(POLLOUT) == 0;
    } else {
      q.owner_->del_events(POLLOUT);
      q.pollout_ = false;
    }
  }

  // Output ends with `err`; the report comes from the loop, through a timer
  // due at once, so that send() and close_when_flushed() never call the hook
  // that may destroy their caller.
  static void end_later(OutputQueue& q, int err) {
    drop(q);
    q.state_ = OutputQueue::State::kEnding;
    q.end_err_ = err;
    q.report_ = q.owner_->multiplexer->timers.create_timer(0, deferred_end, &q);
    // Without a clock there is no timer: POLLOUT is reported at once for a
    // live descriptor and for one in error alike, and process() reports then.
    set_pollout(q, q.report_ == nullptr);
  }

  static void deferred_end(void* queue) {
    OutputQueue& q = *static_cast<OutputQueue*>(queue);
    q.report_ = nullptr;
    report_end(q, q.end_err_);
  }

  // Calls on_output_closed; false when it destroyed the queue.
  static bool report_end(OutputQueue& q, int err) {
    drop(q);
    set_pollout(q, false);
    q.state_ = OutputQueue::State::kOver;
    bool alive = true;
    bool* const outer = q.alive_;
    q.alive_ = &alive;
    q.listener_->on_output_closed(q, err);
    if (!alive) return false;
    q.alive_ = outer;
    return true;
  }

  static bool report_low_water(OutputQueue& q) {
    q.above_ = false;
    bool alive = true;
    bool* const outer = q.alive_;
    q.alive_ = &alive;
    q.listener_->on_low_water(q);
    if (!alive) return false;
    q.alive_ = outer;
    return true;
  }
  // send() and send_external(): `copy` tells whether waiting bytes are copied.
  static bool send_bytes(OutputQueue& q, const void* data, size_t len, bool copy,
                         void (*release)(void*), void* ctx) {
    if (data == nullptr && len != 0) {
      errno = EINVAL;
      return false;
    }
    if (q.state_ != OutputQueue::State::kOpen) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (q.queued_ == 0 && len > 0) {
      // Nothing waits: the kernel takes what it can straight from the caller.
      const ssize_t n = write_some(q, p, len);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        end_later(q, errno);
        return false;
      }
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
        q.written_ += static_cast<uint64_t>(n);
      }
    }
    if (len == 0) {
      if (release != nullptr) release(ctx);
      return true;
    }
    if (copy) {
      if (!append(q, p, len)) {
        // The queue is as it was. With nothing of these bytes written the
        // caller may retry or give up; once the kernel took a first part the
        // rest can no more follow it, and output ends.
        if (p != data) end_later(q, ENOMEM);
        errno = ENOMEM;
        return false;
      }
    } else {
      append_external(q, p, len, release, ctx);
    }
    if (copy && release != nullptr) release(ctx);
    set_pollout(q, true);
    if (q.high_water_ != 0 && !q.above_ && q.queued_ >= q.high_water_) {
      q.above_ = true;
      q.listener_->on_high_water(q);
    }
    return true;
  }
};

using Ops = OutputQueueOps;

OutputQueue::Listener::~Listener() {}

void OutputQueue::Listener::on_high_water(OutputQueue& /*queue*/) {}

void OutputQueue::Listener::on_low_water(OutputQueue& /*queue*/) {}

OutputQueue::OutputQueue(FdHandler* owner, Listener* listener, size_t high_water, size_t low_water)
    : owner_(owner),
      listener_(listener),
      high_water_(high_water),
      low_water_(high_water != 0 && low_water > high_water ? high_water : low_water),
      spare_(nullptr),
      queued_(0),
      written_(0),
      state_(State::kOpen),
      end_err_(0),
      report_(nullptr),
      above_(false),
      pollout_(false),
      socket_(-1),
      alive_(nullptr) {}

OutputQueue::~OutputQueue() {
  if (alive_ != nullptr) *alive_ = false;
  Ops::drop(*this);
  if (report_ != nullptr) owner_->multiplexer->timers.del_timer(report_);
  if (pollout_) owner_->del_events(POLLOUT);
}

bool OutputQueue::send(const void* data, size_t len) {
  return Ops::send_bytes(*this, data, len, true, nullptr, nullptr);
}

bool OutputQueue::send_external(const void* data, size_t len, void (*release)(void* ctx),
                                void* ctx) {
  return Ops::send_bytes(*this, data, len, len < kCopyBelow, release, ctx);
}

bool OutputQueue::process(int events) {
  if (state_ == State::kEnding) {
    // Only without a timer for the report (see end_later).
    if (report_ == nullptr && (events & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return Ops::report_end(*this, end_err_);
    }
    return true;
  }
  if (state_ == State::kOver) return true;
  if ((events & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) return true;
  // POLLOUT is reported only when it is asked for, by this queue or by an
  // owner that registered after bytes were queued: withdrawn once empty.
  if ((events & POLLOUT) != 0) pollout_ = true;
  if (queued_ == 0) {
    Ops::set_pollout(*this, false);
    return true;
  }
  if (!Ops::flush(*this)) return Ops::report_end(*this, errno);
  if (queued_ != 0) {
    // Still queued: the kernel's buffer is full, POLLOUT stays asked for.
    if (above_ && queued() <= low_water_) return Ops::report_low_water(*this);
    return true;
  }
  Ops::set_pollout(*this, false);
  if (state_ == State::kClosing) return Ops::report_end(*this, 0);
  if (above_) return Ops::report_low_water(*this);
  return true;
}

void OutputQueue::close_when_flushed() {
  if (state_ != State::kOpen) return;
  if (queued_ == 0) {
    Ops::end_later(*this, 0);
  } else {
    state_ = State::kClosing;
  }
}

void OutputQueue::abort() {
  if (state_ == State::kEnding || state_ == State::kOver) return;
  Ops::end_later(*this, ECONNABORTED);
}

void OutputQueue::discard() {
  Ops::drop(*this);
  if (report_ != nullptr) {
    owner_->multiplexer->timers.del_timer(report_);
    report_ = nullptr;
  }
  Ops::set_pollout(*this, false);
  state_ = State::kOver;
}

size_t OutputQueue::queued() const {
  return queued_;
}

bool OutputQueue::above_high_water() const {
  return above_;
}

bool OutputQueue::closed() const {
  return state_ == State::kEnding || state_ == State::kOver;
}

uint64_t OutputQueue::bytes_written() const {
  return written_;
}

size_t OutputQueue::high_water() const {
  return high_water_;
}

size_t OutputQueue::low_water() const {
  return low_water_;
}
