// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_LINE_CONNECTION_H
#define TARVEX_LINE_CONNECTION_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "message_line_handler.h"
#include "output_queue.h"
#include "tarvex_export.h"

/// One client of a line-based service on a stream socket: request lines in,
/// replies out through an OutputQueue, so a slow reader never blocks the loop
/// and never loses a reply.
///
/// The daemon derives from it and implements on_request (like process_line of
/// MessageLineHandler: return true to start a transaction, which pauses the
/// requests until trans_finished()) and on_disconnect. Requests also pause
/// while the queued replies are above the high-water mark, from the request
/// after the one that passed it, and resume at the low-water mark; the
/// connection pauses and resumes them itself with the same mechanism (a
/// request that passes the mark looks like one that started a transaction:
/// trans_pending is set, and the connection ends that pause on its own). So
/// the queue holds at most the high-water mark plus the replies to one request
/// and what the daemon sends outside requests (e.g. at the end of a
/// transaction); a request handed on while above the mark is kept aside, a
/// copy of one line, until the low mark.
/// While requests are paused the connection still watches for the peer
/// hanging up (POLLRDHUP, with POLLHUP and POLLERR), so a client that goes
/// away during a long request is reported at once. A client that shuts down
/// its writing side gets the replies to everything it sent and is then
/// disconnected with 0; if it then closes while one of its requests is still
/// pending and no reply waits, that is noticed when the reply is written.
///
/// Owns the descriptor like every FdHandler; belongs to the loop's thread.
class TARVEX_API LineConnection : public MessageLineHandler {
 public:
  /// `size` and `max_line_len` as for MessageLineHandler; `high_water` and
  /// `low_water` bound the queued replies (as for OutputQueue). Does not
  /// register.
  LineConnection(int fd, Multiplexer* multiplexer, unsigned long size, unsigned long max_line_len,
                 size_t high_water, size_t low_water);
  /// Unregisters and closes like every FdHandler; queued replies are dropped.
  ~LineConnection() override;

  /// Registers with the loop for requests and hang-up, and for writing when
  /// replies were queued before: 0, or -1 with errno EBUSY when already
  /// registered, EBADF when there is no descriptor (fd negative).
  int start();

  /// Serves the loop's events: flushes replies, reads requests unless paused,
  /// notices the peer's hang-up. May end in on_disconnect.
  void process(int events) override;

  /// Queues a reply; never blocks. False (nothing taken) once the connection
  /// is over or closing, or when the peer was found gone (on_disconnect
  /// follows from the loop). Allowed inside on_request.
  bool reply(const void* data, size_t len);
  /// Stops serving requests and disconnects with 0 once the queued replies
  /// are written; replies are refused from now on. What the client sends from
  /// now on is still read, and dropped: closing a socket with unread input
  /// would make the kernel reset the connection, and the client could get an
  /// error instead of the end of the replies (or lose their last part). Once
  /// every reply is written the connection shuts down its writing side, so
  /// the client reads the end of the stream, and goes on dropping input until
  /// the client's end of input (or its hang-up), for 2 seconds at most; only
  /// then it closes and reports on_disconnect(0), once. A client that had
  /// already ended its input is disconnected as soon as the replies are
  /// written. Never calls on_disconnect itself.
  void close_when_flushed();
  /// Drops the client: queued replies are dropped and on_disconnect
  /// (ECONNABORTED) follows from the loop; also cuts short the wait for the
  /// client's end after close_when_flushed().
  void abort();

  /// What push() does with a message that would take the queued output past
  /// the push limit.
  enum class PushOverflow {
    drop_message,  // the message is dropped; the client stays
    drop_client,   // the client is dropped, as by abort()
  };

  /// Queues output the client did not ask for (an event, a notification to a
  /// subscriber); never blocks. Bounded by a limit of its own: when the bytes
  /// already queued (replies included) plus `len` would pass it, nothing is
  /// taken and the overflow policy applies (so a message longer than the limit
  /// is never pushed). False when nothing was taken: over the limit, once the
  /// connection is over or closing, after the client ended its input unless
  /// set_serve_after_input_end(true), or when the peer was found gone. Allowed
  /// inside on_request and the output hooks; never calls on_disconnect. A
  /// null `data` with a length: false with errno EINVAL.
  bool push(const void* data, size_t len);
  /// push()'s limit in queued bytes and its overflow policy. The default is
  /// twice the high-water mark (64 KiB when there is no mark) and
  /// drop_message. A limit of 0 refuses every push, one of 0 bytes included,
  /// as over the limit (the policy applies).
  void set_push_limit(size_t limit, PushOverflow policy);
  /// When on, a carriage return right before the newline is not part of the
  /// request (for clients that end lines with CR LF); off by default.
  void set_strip_cr(bool on);
  /// When on, a client that ends its input (shuts down its writing side) stays
  /// connected: it gets the replies to what it sent and every push until it
  /// hangs up, or until the daemon calls close_when_flushed() or abort(). Off
  /// by default: such a client is disconnected with 0 once every reply is
  /// written.
  void set_serve_after_input_end(bool on);

  /// The connection's output, for its marks and counts.
  OutputQueue& output();
  /// True while requests are not read (transaction, high water, closing,
  /// end of the peer's input).
  bool reading_paused() const;

  /// One request line, `len` bytes without the newline. True starts a
  /// transaction: no further request is handed on until trans_finished().
  /// Must not destroy the connection.
  virtual bool on_request(const uint8_t* line, size_t len) = 0;

  /// The connection is over, reported once; it is already unregistered and
  /// closed (fd -1). `err` is 0 after close_when_flushed() or after a peer
  /// that shut down its writing side got every reply; EPIPE when the peer
  /// hung up (closed its end, even after reading every reply); ECONNABORTED after abort(); else the
  /// error of a failed read or write. May destroy the connection (delete this) and is never called
  /// from inside on_request, reply(), close_when_flushed() or abort().
  virtual void on_disconnect(int err) = 0;

  /// The queued output reached the high-water mark (from inside reply() or
  /// push()), after the connection paused the requests. For a derived
  /// connection that also produces output of its own (stop producing, or
  /// abort()). Must not destroy the connection. Empty by default.
  virtual void on_output_high_water();
  /// The queued output fell to the low-water mark, after the connection
  /// resumed the requests (which may have served some). Must not destroy the
  /// connection. Empty by default.
  virtual void on_output_low_water();

  /// Hands the line to on_request and pauses the requests after it while the
  /// output is above high water or closing.
  bool process_line(const uint8_t* line, size_t len) final;
  /// Never called: a LineConnection reads through its own step and reports
  /// the end of the stream and read errors through on_disconnect. They are
  /// defined (final) only because DataProcessHandler declares them pure, so
  /// that a daemon's connection has nothing to write for them.
  void on_closed() final;
  void on_error(int err) final;

 private:
  class Output : public OutputQueue::Listener {
   public:
    explicit Output(LineConnection* conn) : conn_(conn) {}
    void on_high_water(OutputQueue& queue) override;
    void on_low_water(OutputQueue& queue) override;
    void on_output_closed(OutputQueue& queue, int err) override;

   private:
    LineConnection* conn_;
  };
  friend class LineConnectionOps;  // the helpers, kept out of the exported interface

  // The connection's life, in this order; each state is entered in one place
  // (LineConnectionOps: close_when_flushed() and abort() enter closing,
  // linger() lingering, disconnect() over).
  enum class State : uint8_t {
    open,       // requests served, unless paused (see LineConnectionOps::pause)
    closing,    // close_when_flushed() or abort(): the replies go out or are dropped,
                // input is read and dropped
    lingering,  // closing with every reply written and the writing side shut:
                // input dropped until the client's end or linger_ fires
    over,       // on_disconnect was reported or is about to be
  };
  // What the peer did with its writing side.
  enum class Input : uint8_t {
    open,       // it may still send
    shut_seen,  // POLLRDHUP seen while paused (no longer asked for); the read finds the end
    ended,      // a read returned 0: nothing more comes
  };
  // Who holds trans_pending set while a request is paused: the daemon's
  // transaction (ended by trans_finished()) or the output above high water
  // (ended by the low mark), with or without a request kept aside.
  enum class Hold : uint8_t { daemon, output, output_line };

  Output listener_;
  OutputQueue out_;
  State state_;
  Input input_;
  Hold hold_;
  std::string held_line_;        // Hold::output_line: the request handed on above high water
  TimerManager::Timer* linger_;  // set exactly while lingering
  size_t push_limit_;
  PushOverflow push_overflow_;
  bool strip_cr_;
  bool serve_after_input_end_;
};

#endif  // TARVEX_LINE_CONNECTION_H
