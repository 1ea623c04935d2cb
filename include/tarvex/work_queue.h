// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_WORK_QUEUE_H
#define TARVEX_WORK_QUEUE_H

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "loop_post.h"
#include "tarvex_export.h"

class Multiplexer;

/// Runs slow jobs (file writes, compression, a blocking vendor call) on a
/// fixed number of worker threads, and tells the loop of each one's end: the
/// job runs on a worker, its completion on the loop's thread, in a pass of
/// the loop, never inside the call that submitted it.
///
///   WorkQueue work(&loop, 1, 64);
///   work.start();
///   work.submit([fix] { append_to_history(fix); },     // on a worker
///               [](bool ran) { if (!ran) ...; });       // on the loop
///
/// The queue of jobs not yet started is bounded: a submit beyond the bound is
/// refused, so a daemon that produces work faster than its workers finish it
/// learns so at once instead of growing without end. Jobs start in the order
/// submitted; with one worker they also end in that order, with several they
/// end as they finish.
///
/// Every job accepted gets its completion called exactly once: done(true)
/// after the job ran, done(false) when it was cancelled before it started (by
/// cancel() or stop()). A job that started always runs to its end; there is no
/// way to interrupt it.
///
/// The object is created, started, used, stopped and destroyed on the loop's
/// thread. Workers block every signal, so a signal meant for the daemon
/// (SignalEvents) never lands on them. The callable of a job that ran is
/// destroyed on its worker, that of a cancelled one and every completion on
/// the loop's thread. A job must not call the queue; a completion may submit
/// and cancel, and must neither stop nor destroy the queue. The queue is
/// destroyed before its loop.
///
/// fork: a child inherits the queue but not its workers. stop() and the
/// destructor in the child wait for nothing and call nothing: the jobs and
/// their completions are the parent's. submit() in the child refuses (EPIPE),
/// cancel() there takes nothing (false). The child closes its
/// copy of the loop's wake-up and gives up the rest unrun.
class TARVEX_API WorkQueue {
 public:
  using Job = std::function<void()>;
  using Done = std::function<void(bool ran)>;

  /// Starts nothing: start() creates the workers. `workers` 0 is taken as 1,
  /// `max_queued` 0 as 1.
  WorkQueue(Multiplexer* multiplexer, unsigned workers, size_t max_queued);
  /// stop(), then frees everything.
  ~WorkQueue();

  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  /// Creates the loop's wake-up and the workers: 0, or -1 with errno (EBUSY
  /// when started already; ENOMEM, the eventfd's or pthread_create's error,
  /// with nothing left running). What it allocates is allocated before any
  /// worker is made. A stopped queue may be started again.
  int start();
  /// Queues `job`, whose completion `done` (may be empty) is called later on
  /// the loop's thread. Returns the job's id (above 0), or 0 with errno
  /// EAGAIN (max_queued jobs waiting already), EPIPE (not started, or
  /// stopping), EINVAL (an empty job) or ENOMEM (no memory for its place in
  /// the queue, which is taken before the lock); a refused job is dropped
  /// unrun and its completion is not called.
  uint64_t submit(Job job, Done done);
  /// Takes job `id` out of the queue if no worker has started it: true, and
  /// its done(false) is called in a later pass. false when it has started,
  /// has ended or was never submitted (nothing changes).
  bool cancel(uint64_t id);
  /// Orderly end: refuses further submits, cancels the jobs not started,
  /// waits for the running ones to end and joins the workers, then calls
  /// every completion still due (those of jobs that ran first, in the order
  /// they ended, then done(false) of the cancelled ones) before it returns.
  /// Nothing when not started. Blocks for as long as the longest running job.
  void stop();

  /// Jobs waiting for a worker (any thread; a snapshot).
  size_t queued() const;
  /// Jobs a worker runs now (any thread; a snapshot).
  size_t running() const;
  /// Whether start() succeeded and stop() has not been called.
  bool started() const { return started_; }

 private:
  struct Entry {
    uint64_t id;
    Job job;
    Done done;
    Entry* next;  // the job queued behind this one
  };
  friend struct WorkQueueSteps;  // the workers' loop and the posting of completions

  Multiplexer* multiplexer_;        // the loop the completions run in; not owned
  const unsigned workers_;          // threads started by start()
  const size_t max_queued_;         // bound on jobs not yet started
  LoopPost* post_ = nullptr;        // loop thread: carries the completions; owned
  std::vector<pthread_t> threads_;  // loop thread: the workers while started
  bool started_ = false;            // loop thread
  uint64_t next_id_ = 1;            // loop thread
  pid_t owner_ = 0;                 // loop thread: the process whose workers these are

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // a job was queued, or the workers must end
  Entry* head_ = nullptr;         // guarded by mutex_; jobs not yet started, oldest first
  Entry* tail_ = nullptr;         // guarded by mutex_; the newest of them
  size_t queued_ = 0;             // guarded by mutex_
  size_t running_ = 0;            // guarded by mutex_
  bool ending_ = false;           // guarded by mutex_; workers leave when set
};

#endif  // TARVEX_WORK_QUEUE_H
