// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_THREAD_BASE_H
#define TARVEX_THREAD_BASE_H

#include <pthread.h>

#include <cstdint>

#include "data_notifier.h"
#include "fd_handler.h"
#include "multiplexer.h"
#include "tarvex_export.h"

/// Abstract base of a worker thread that runs an event loop of its own.
///
/// On the owner's side the object is a handler in the owner's loop holding one
/// end of an AF_UNIX stream socket pair; on the worker's side `loop` runs on a
/// thread made by start(), where `notifier` watches the other end. The owner
/// steers the worker with single bytes: 0 stops it, 1 to 255 reach process_msg.
///
/// Both ends are non-blocking and close-on-exec from their creation. Whatever
/// the worker side writes into `notifier.fd` (the library gives it no format)
/// makes the owner's loop call process(int), which reads it from `fd`. Once
/// stopped, an object may be started again.
///
/// Messages in flight: every byte sent is queued by the kernel as a packet of
/// its own, so the pair holds a bounded number of unread messages, set by the
/// owner's socket send buffer: about 280 with Linux's default of 212992 bytes
/// (net.core.wmem_default). A message beyond that is refused (send_msg gives
/// -1 with EAGAIN) until the worker has read some.
///
/// When the worker's loop ends, by the stop byte or because a handler of its
/// own cleared `loop.running`, the worker shuts its end for reading: from then
/// on send_msg fails at once with EPIPE (never SIGPIPE), and stop() joins the
/// worker however full the pair is.
///
/// A started ThreadBase must be stopped before it is destroyed: call stop() and
/// see it return 0 first. The destructor does not stop the worker, which runs
/// `loop` and calls the object's hooks; destroying a started object is a bug,
/// and the destructor then logs one line naming the object and aborts the
/// program (in every build, as std::thread does for a joinable thread).
class TARVEX_API ThreadBase : public FdHandler {
 public:
  Multiplexer loop;       // the worker's loop
  pthread_t thread;       // the worker, valid while started
  int32_t started;        // 1 from a successful start() to a successful stop()
  DataNotifier notifier;  // the worker's end of the pair, in `loop`

  /// Opens nothing and creates no thread.
  explicit ThreadBase(Multiplexer* multiplexer);
  /// Does not stop the worker: stop() must have returned 0 (or start() never
  /// succeeded) before; otherwise logs one line and aborts.
  ~ThreadBase() override;

  // process(int) stays pure: the owner's loop calls it for what the worker
  // side wrote into its end of the pair.

  /// Owner thread: both ends are registered, the thread not yet created.
  /// Nonzero cancels the start.
  virtual int on_starting() = 0;
  /// Owner thread: the thread could not be created; both ends are still open.
  virtual void on_start_failed() = 0;
  /// Owner thread: the worker has been joined, both ends closed and `started`
  /// cleared; the last step of stop(), so it may start the object again or
  /// destroy it.
  virtual void on_stopped() = 0;
  /// Worker thread: the first thing the new thread does.
  virtual void on_thread_start() = 0;
  /// Worker thread: the stop byte arrived; the loop ends after this returns.
  virtual void on_thread_stop() = 0;
  /// Worker thread: a control byte other than 0 arrived.
  virtual void process_msg(uint8_t msg) = 0;

  /// Owner thread: creates the pair, registers both ends, calls on_starting()
  /// and creates the worker; 0, or -1 (started already, on_starting() nonzero,
  /// or a failure, logged where socketpair or fcntl failed). Every failure
  /// leaves both ends closed and unregistered.
  int start();
  /// Owner thread: sends the stop byte, joins the worker, closes the pair; 0,
  /// or -1 when not started (EBADF), when the pair is full while the worker still
  /// runs its loop (EAGAIN; it keeps running and stop() may be called again),
  /// or when the join fails (errno its result). A worker that has left its
  /// loop is always joined, and stop() returns 0.
  int stop();
  /// Writes one control byte into `fd`: 0 when it was written, else -1 (not
  /// started; EAGAIN: the pair is full; EPIPE: the worker has left its loop).
  /// 0 is the stop command; it ends the worker but leaves the object started
  /// until stop().
  int send_msg(uint8_t msg);
  /// The notifier's callback on the worker thread; `user_data` is the object.
  static void on_control_data(void* user_data, int events);
  /// The worker thread's body; `arg` is the object. Returns null.
  static void* thread_func(void* arg);
};

#endif  // TARVEX_THREAD_BASE_H
