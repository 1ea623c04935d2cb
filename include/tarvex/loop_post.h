// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_LOOP_POST_H
#define TARVEX_LOOP_POST_H

#include <cstddef>
#include <functional>
#include <mutex>

#include "fd_handler.h"
#include "tarvex_export.h"

/// Hands work from any thread to one loop: post() queues a callable, and the
/// loop's thread runs the queued callables in the order they were posted.
///
/// An eventfd wakes the loop: it is written once when the queue goes from
/// empty to not empty, so a burst of posts costs one wake-up and the loop never
/// spins. A callable posted while the loop runs the queue runs in a later pass.
///
/// Nothing accepted is lost: every post() that returned 0 runs exactly once,
/// in a pass of the loop, in run_pending(), or at the latest in the destructor
/// (on the destroying thread, which must be the loop's). After close_posts(),
/// or from the destructor on, post() refuses with -1 and does not take the
/// callable; a worker that must not lose a result checks that result.
///
/// The object is created, opened, closed and destroyed on the loop's thread;
/// post() may be called from any thread until the destructor starts.
class TARVEX_API LoopPost : public FdHandler {
 public:
  using Task = std::function<void()>;

  /// Opens nothing: open() before the first post.
  explicit LoopPost(Multiplexer* multiplexer);
  /// Stops taking posts, runs the ones still queued, unregisters and closes.
  ~LoopPost() override;

  /// Loop thread: creates the eventfd (non-blocking, close-on-exec) and
  /// registers it for POLLIN: 0, or -1 with errno: logged when eventfd fails,
  /// EBUSY (not logged) when the object is open already.
  int open();
  /// Any thread: queues `task` to run on the loop's thread. 0, or -1 with errno
  /// EPIPE (not open, or closed for posts; `task` is dropped unrun), EINVAL
  /// (an empty task) or ENOMEM (no memory for its place in the queue: dropped
  /// unrun, the queue unchanged). Never blocks on the loop: the lock is held
  /// for a push, which allocates nothing.
  int post(Task task);
  /// Loop thread: refuses every later post; the ones already queued still run.
  void close_posts();
  /// Loop thread: runs what is queued now, in order, and returns how many ran.
  /// Callables may post again; those run later. A call from inside a callable
  /// runs nothing and returns 0 (the outer call keeps the order). A callable
  /// must not throw (the library is built without exceptions: an exception
  /// that leaves a callable passes through the loop's frames without their
  /// clean-up, and ends the process where nothing catches it) and must not
  /// destroy this object.
  size_t run_pending();
  /// Number of callables queued and not yet run (any thread; a snapshot).
  size_t pending() const;

  /// Called by the loop when the eventfd is readable: runs the queue.
  void process(int events) override;

 private:
  mutable std::mutex mutex_;
  struct Node;                  // one queued task; allocated before the lock is taken
  Node* head_ = nullptr;        // guarded by mutex_; the oldest queued task
  Node* tail_ = nullptr;        // guarded by mutex_; the newest
  size_t queued_ = 0;           // guarded by mutex_
  bool accepting_ = false;      // guarded by mutex_; post() takes tasks while set
  int wake_fd_ = -1;            // guarded by mutex_; copy of fd for posting threads
  bool running_batch_ = false;  // loop thread: run_pending() is under way
  bool wake_again_ = false;     // loop thread: a nested call skipped the queue
};

#endif  // TARVEX_LOOP_POST_H
