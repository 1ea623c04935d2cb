// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_OUTPUT_QUEUE_H
#define TARVEX_OUTPUT_QUEUE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "tarvex_export.h"
#include "timer_manager.h"

class FdHandler;

/// Output that never blocks and never loses bytes, for the descriptor of a
/// handler registered in a Multiplexer.
///
/// send() writes what the kernel takes at once, straight from the caller's
/// bytes, and copies only the rest into the queue; it then asks the loop for
/// POLLOUT on the handler, and the handler's process() hands writable events
/// on to process(), which flushes and withdraws POLLOUT once the queue is
/// empty. Sockets are written with MSG_NOSIGNAL | MSG_DONTWAIT, so a socket
/// never blocks and a vanished peer raises no SIGPIPE; any other descriptor
/// (a pipe) must be non-blocking, and a write to a pipe without reader keeps
/// SIGPIPE blocked on the calling thread for the call and takes the signal it
/// raised. The process's signal disposition is never changed. (Why this
/// differs from FdHandler::write: README, the rules a daemon keeps.)
///
/// The queue belongs to its handler (usually a member of it) and to the loop's
/// thread. It neither owns nor closes the descriptor: it reports, once, that
/// output is over through Listener::on_output_closed, and the owner closes.
class TARVEX_API OutputQueue {
 public:
  /// The owner's hooks. All run on the loop's thread.
  class TARVEX_API Listener {
   public:
    virtual ~Listener();
    /// The queued bytes reached the high-water mark (called from send()). The
    /// owner stops producing output, e.g. pauses reading from this client, or
    /// calls abort() to drop it. Must not destroy the queue or its owner.
    virtual void on_high_water(OutputQueue& queue);
    /// After a high-water report, the queued bytes fell to the low-water mark
    /// (called from process()). May destroy the queue and its owner.
    virtual void on_low_water(OutputQueue& queue);
    /// Output is over, reported once and never from inside send() or
    /// close_when_flushed(): `err` is 0 when close_when_flushed() was asked and
    /// everything was written, else the error that ended it (EPIPE or
    /// ECONNRESET for a peer that hung up, ECONNABORTED after abort()). Bytes
    /// still queued are dropped. The owner normally closes the descriptor or
    /// destroys itself here; both are allowed.
    virtual void on_output_closed(OutputQueue& queue, int err) = 0;
  };

  /// Serves `owner`'s descriptor (read from owner->fd at each write) through
  /// owner->multiplexer. `high_water` of 0 means no mark; `low_water` is
  /// capped at `high_water`. Registers nothing.
  OutputQueue(FdHandler* owner, Listener* listener, size_t high_water, size_t low_water);
  /// Drops the queued bytes and a pending report and withdraws POLLOUT if it
  /// asked for it; does not touch the descriptor. Allowed inside any hook, and
  /// as a member of the owner (the owner's loop outlives it).
  ~OutputQueue();

  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  /// Writes or queues `len` bytes; never blocks. True when they were taken;
  /// false (nothing taken) once output is over or being closed, or when this
  /// write found the peer gone (the report follows from the loop).
  /// Memory running out for the bytes that must wait is a result, not an
  /// exception (the library is built without exceptions): false with errno
  /// ENOMEM. Before any of them was written the queue is then unchanged
  /// (queued(), POLLOUT, state) and nothing of the call was taken; when the
  /// kernel had already taken a first part, the rest cannot follow it and
  /// output ends with ENOMEM (reported from the loop). Memory running out
  /// for the queue's own list (a node every few hundred blocks) ends the
  /// process, as operator new does in code built without exceptions. A null
  /// `data` with a length is refused: false with errno EINVAL, nothing taken.
  bool send(const void* data, size_t len);
  /// As send(), but the bytes that must wait are not copied: the caller keeps
  /// them unchanged until the queue calls release(ctx), once, when they are
  /// written or dropped (at once from inside this call when the kernel took
  /// them all or when they are shorter than 4 KiB, which are copied; from the
  /// destructor when the queue goes first). `release` may be
  /// null for bytes that live on anyway; it must not touch the queue. False:
  /// nothing more taken and release not called. Runs out of memory as send()
  /// does; when it returns false for it, release is not called and nothing
  /// was taken.
  bool send_external(const void* data, size_t len, void (*release)(void* ctx), void* ctx);
  /// To be called from the owner's process() with the events poll reported:
  /// flushes on POLLOUT, POLLERR or POLLHUP while bytes are queued. Returns
  /// false when a hook destroyed the queue: the caller must then return at
  /// once without touching the queue or (usually) its owner. A POLLOUT report
  /// is taken as POLLOUT asked for: an owner that registers its descriptor
  /// after send() queued bytes includes POLLOUT in its events while queued()
  /// is not 0, and the queue withdraws it once empty as usual.
  bool process(int events);
  /// Closes once flushed: no more bytes are taken, and on_output_closed(0)
  /// follows once the queue is empty (from the loop, even if it is empty now).
  void close_when_flushed();
  /// Drops the queued bytes and reports on_output_closed(ECONNABORTED) from the
  /// loop; for a high-water hook that drops the client. Does nothing once
  /// output is over.
  void abort();

  /// Drops the queued bytes and ends output at once without any report, for an
  /// owner that closes on its own; send() takes nothing afterwards.
  void discard();

  /// Bytes queued and not yet written.
  size_t queued() const;
  /// True between a high-water report and the low-water resume.
  bool above_high_water() const;
  /// True once output is over or a report of its end is pending.
  bool closed() const;
  /// Every byte taken by send() and handed to the kernel since construction.
  uint64_t bytes_written() const;
  /// The marks given at construction (low capped at high).
  size_t high_water() const;
  size_t low_water() const;

 private:
  friend class OutputQueueOps;  // the helpers, kept out of the exported interface
  enum class State { kOpen, kClosing, kEnding, kOver };

  FdHandler* owner_;
  Listener* listener_;
  size_t high_water_;
  size_t low_water_;
  struct Block {
    uint8_t* data;  // storage of `size` bytes: new[] when owned, else the caller's
    size_t size;
    size_t begin;  // queued bytes are data[begin .. end)
    size_t end;
    bool owned;
    void (*release)(void*);  // for the caller's bytes: called once they are done with
    void* ctx;
  };
  std::deque<Block> blocks_;  // the queued bytes, oldest first
  uint8_t* spare_;            // one emptied block of the usual size, kept for the next
  size_t queued_;
  uint64_t written_;
  State state_;
  int end_err_;                  // error of a pending end report
  TimerManager::Timer* report_;  // pending end report, null when none
  bool above_;
  bool pollout_;
  int socket_;   // 1 socket, 0 not a socket, -1 not known yet
  bool* alive_;  // cleared by the destructor while a hook runs
};

#endif  // TARVEX_OUTPUT_QUEUE_H
