// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_TRANSACTION_H
#define TARVEX_TRANSACTION_H

#include <cstdint>
#include <list>

#include "tarvex_export.h"

class TransactionManager;

/// One request that takes time: started by its manager, ended by finish() or
/// by the manager's cancel_trans(). Daemons derive their requests from it.
///
/// `state` is 0 while queued, 1 (kInFlight) once start() has returned 1, and 2
/// (kFinished) after finish(). The manager sets kInFlight after start() returns
/// 1, and only when the transaction is still at the front of its queue with
/// state 0; a start() that set a nonzero state of its own keeps it.
class TARVEX_API Transaction {
 public:
  static constexpr int32_t kQueued = 0;
  static constexpr int32_t kInFlight = 1;
  static constexpr int32_t kFinished = 2;

  TransactionManager* manager;            // read-only: told by finish(); may be null
  int32_t state;                          // read-only: see the class comment
  uint32_t result;                        // read-only: a | (b << 16) from finish(a, b)
  void* user_data;                        // public: first argument of callback
  void (*callback)(void*, Transaction*);  // public: told when it ends; may be null

  /// state and result 0; callback and user_data null.
  explicit Transaction(TransactionManager* manager);
  virtual ~Transaction();

  /// Begins the work: 1 when it is now in flight and will end through finish()
  /// or cancel_trans(). Any other value means it was not started; it must then
  /// leave the manager's queue untouched (and not call finish()).
  virtual int start() = 0;
  /// Stops the work of a transaction that cancel_trans() took out of the
  /// queue; from then on nothing in the library holds or frees it.
  virtual void cancel() = 0;

  /// Ends the transaction: state 2, result a | (b << 16), then the manager's
  /// trans_finished(), then callback as the last step (which may delete it).
  void finish(unsigned int a, unsigned int b);
};

/// A FIFO of transactions started one at a time, front first.
///
/// How the queue moves on: finish() takes the transaction out of the queue
/// but starts nothing; the next one starts when on_trans_canceled() is called
/// (the name is historical: it means "the front is done, start what is
/// next"). queue_trans() and cancel_trans() call it themselves; after a
/// finish() the daemon calls it, or calls finish_and_start_next() instead:
///
///   manager.queue_trans(new ResetRequest(&manager));  // starts if idle
///   ...                                               // later, its reply came
///   request->finish(0, 0);                            // out of the queue
///   manager.on_trans_canceled();                      // the next one starts
///
/// A daemon that forgets the last line serves its first request only.
///
/// Runs on one thread (a loop's); the hooks (start(), cancel(), callbacks)
/// run on it, inside the calls above.
class TARVEX_API TransactionManager {
 public:
  std::list<Transaction*> trans_list;  // read-only: queue, oldest first; the front is started

  TransactionManager();
  /// Deletes every queued transaction once (a pointer queued twice included),
  /// calling neither cancel() nor callbacks.
  virtual ~TransactionManager();

  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  /// Removes every queue entry equal to `t`; starts nothing, deletes nothing.
  virtual void trans_finished(Transaction* t);
  /// Starts queued transactions from the front until one is in flight or the
  /// queue is empty; one that declines to start leaves the queue (every entry
  /// of it) and is handed to its callback, or deleted when it has none. Does
  /// nothing while the front is not in state 0. A transaction that start()
  /// finished at once is not touched afterwards. A null entry met at the front
  /// is dropped.
  ///
  /// Called again for this manager from a hook that a call of it runs (start(),
  /// a callback, a destructor), directly or through queue_trans() or
  /// cancel_trans(), it only notes the request: the call under way takes it up
  /// once the hook has returned, reading the queue afresh. So each transaction
  /// is started once each time it comes to the front, in queue order, and no
  /// hook runs inside another of the same manager. A start() that returns 1
  /// without such a request holds the queue, even when it finished at once.
  virtual void on_trans_canceled();

  /// Removes `t` from the queue, calls t->cancel(), then on_trans_canceled(),
  /// even when `t` was not queued. A null `t` only removes null entries and
  /// moves the queue on.
  void cancel_trans(Transaction* t);
  /// Appends `t` (expected in state 0) to the back of the queue, then calls
  /// on_trans_canceled(), so `t` starts at once when the queue was idle. A
  /// null `t` does nothing.
  void queue_trans(Transaction* t);
};

/// Ends `t` with finish(a, b) and then starts the next queued transaction of
/// the manager `t` had (none when it had none). `t`'s callback may delete
/// `t`; the manager must outlive the call. Calling on_trans_canceled() from
/// the callback as well does no harm: the second call finds the next
/// transaction in flight and does nothing. A null `t` does nothing.
TARVEX_API void finish_and_start_next(Transaction* t, unsigned int a, unsigned int b);

#endif  // TARVEX_TRANSACTION_H
