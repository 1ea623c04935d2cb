// SPDX-License-Identifier: Apache-2.0
#include <tarvex/multiplexer.h>
#include <tarvex/work_queue.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "internal/sys_calls.h"
#include "log/log_internal.h"

struct WorkQueueSteps {
  static void* worker_main(void* self);
  static void run_worker(WorkQueue* self);
  static void post_done(WorkQueue* self, WorkQueue::Done done, bool ran);
};

namespace {

// The loop's wake-up for the completions. A child made by fork() shares the
// eventfd with the parent (one counter for both processes), and its copy of
// the queue holds the parent's completions: a child that runs the loop drops
// its copy of the descriptor unread, so that it neither takes the parent's
// wake-up (the parent's completions would then wait for stop()) nor calls
// the parent's completions.
class CompletionPost : public LoopPost {
 public:
  explicit CompletionPost(Multiplexer* multiplexer) : LoopPost(multiplexer), owner_(getpid()) {}

  void process(int events) override {
    if (getpid() == owner_) {
      LoopPost::process(events);
      return;
    }
    multiplexer->unregister_fd(this);
    tarvex::sys::close_keeping_errno(fd);
    fd = -1;
  }

 private:
  const pid_t owner_;
};

}  // namespace

WorkQueue::WorkQueue(Multiplexer* multiplexer, unsigned workers, size_t max_queued)
    : multiplexer_(multiplexer),
      workers_(workers == 0 ? 1 : workers),
      max_queued_(max_queued == 0 ? 1 : max_queued) {}

WorkQueue::~WorkQueue() {
  stop();
  // Only a child made by fork() leaves entries (the parent's jobs): no worker
  // runs here any more, so they are freed without the lock.
  while (head_ != nullptr) {
    Entry* e = head_;
    head_ = e->next;
    delete e;
  }
}

int WorkQueue::start() {
  if (started_) {
    errno = EBUSY;
    return -1;
  }
  // Every allocation comes before anything is made: the workers' list now
  // (push_back below then never allocates, so no allocation can fail while
  // every signal is blocked and workers run), the post from the nothrow new.
  threads_.reserve(workers_);
  post_ = new (std::nothrow) CompletionPost(multiplexer_);
  if (post_ == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (post_->open() != 0) {
    const int err = errno;
    delete post_;
    post_ = nullptr;
    errno = err;
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ending_ = false;
  }
  // Workers are created with every signal blocked (a new thread inherits the
  // creator's mask): a signal the daemon takes through signalfd, or one whose
  // default ends the process, is then never delivered to a worker.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  tarvex::sys::calls.pthread_sigmask(SIG_SETMASK, &all, &old);
  int failed = 0;
  for (unsigned i = 0; i < workers_ && failed == 0; ++i) {
    pthread_t thread;
    failed =
        tarvex::sys::calls.pthread_create(&thread, nullptr, &WorkQueueSteps::worker_main, this);
    if (failed == 0) threads_.push_back(thread);
  }
  tarvex::sys::calls.pthread_sigmask(SIG_SETMASK, &old, nullptr);
  started_ = true;
  owner_ = getpid();
  if (failed != 0) {
    TARVEX_LOG("WorkQueue: cannot start a worker: %s\n", strerror(failed));
    stop();
    errno = failed;
    return -1;
  }
  return 0;
}

uint64_t WorkQueue::submit(Job job, Done done) {
  if (!job) {
    errno = EINVAL;
    return 0;
  }
  if (!started_ || getpid() != owner_) {
    // In a child made by fork() no worker would ever run it, and a lock a
    // worker held at the fork stays held.
    errno = EPIPE;
    return 0;
  }
  const uint64_t id = next_id_;
  // Taken before the lock, from the nothrow operator new: running out of
  // memory is a result, never an exception thrown with the lock held.
  Entry* entry = new (std::nothrow) Entry{id, std::move(job), std::move(done), nullptr};
  if (entry == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  int refused = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ending_) {
      refused = EPIPE;
    } else if (queued_ >= max_queued_) {
      refused = EAGAIN;
    } else {
      if (tail_ == nullptr) {
        head_ = entry;
      } else {
        tail_->next = entry;
      }
      tail_ = entry;
      ++queued_;
    }
  }
  if (refused != 0) {
    delete entry;  // outside the lock: the callables' captures may be anything
    errno = refused;
    return 0;
  }
  ++next_id_;
  wake_.notify_one();
  return id;
}

bool WorkQueue::cancel(uint64_t id) {
  if (getpid() != owner_) return false;  // in a child made by fork(): the parent's jobs
  Entry* found = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Entry* before = nullptr;
    for (found = head_; found != nullptr && found->id != id; found = found->next) before = found;
    if (found == nullptr) return false;
    (before == nullptr ? head_ : before->next) = found->next;
    if (tail_ == found) tail_ = before;
    --queued_;
  }
  Done done = std::move(found->done);
  delete found;  // the job's callable is destroyed here, on the loop's thread
  WorkQueueSteps::post_done(this, std::move(done), false);
  return true;
}

void WorkQueue::stop() {
  if (!started_) return;
  started_ = false;
  if (getpid() != owner_) {
    // A child made by fork(): the workers are the parent's and do not exist
    // here (joining one would wait for ever), and a lock that one of them
    // held at the fork stays held. Nothing is waited for or run; the child's
    // copy of the wake-up's descriptor is closed and the rest given up.
    threads_.clear();
    if (post_->multiplexer != nullptr) post_->multiplexer->unregister_fd(post_);
    if (post_->fd >= 0) tarvex::sys::close_keeping_errno(post_->fd);
    post_->fd = -1;
    post_ = nullptr;  // its tasks are the parent's: not run, not freed here
    return;
  }
  Entry* cancelled = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ending_ = true;
    cancelled = head_;
    head_ = nullptr;
    tail_ = nullptr;
    queued_ = 0;
  }
  wake_.notify_all();
  for (pthread_t thread : threads_) tarvex::sys::calls.pthread_join(thread, nullptr);
  threads_.clear();
  // The workers are gone: the completions of the jobs they ran are all posted.
  while (cancelled != nullptr) {
    Entry* e = cancelled;
    cancelled = e->next;
    Done done = std::move(e->done);
    delete e;
    WorkQueueSteps::post_done(this, std::move(done), false);
  }
  post_->close_posts();
  post_->run_pending();
  delete post_;  // runs what a completion posted meanwhile, then closes
  post_ = nullptr;
}

size_t WorkQueue::queued() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return queued_;
}

size_t WorkQueue::running() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return running_;
}

void* WorkQueueSteps::worker_main(void* self) {
  run_worker(static_cast<WorkQueue*>(self));
  return nullptr;
}

void WorkQueueSteps::run_worker(WorkQueue* self) {
  std::unique_lock<std::mutex> hold(self->mutex_);
  for (;;) {
    self->wake_.wait(hold, [self] { return self->ending_ || self->head_ != nullptr; });
    if (self->head_ == nullptr) return;  // ending, and nothing left to start
    WorkQueue::Entry* e = self->head_;
    self->head_ = e->next;
    if (self->head_ == nullptr) self->tail_ = nullptr;
    --self->queued_;
    ++self->running_;
    // The callables move to this thread's stack and the emptied entry goes at
    // once: a child made by fork() during the job holds no entry of it.
    WorkQueue::Job job = std::move(e->job);
    WorkQueue::Done done = std::move(e->done);
    delete e;
    hold.unlock();
    job();
    job = nullptr;  // its captures go on this thread, before the completion runs
    post_done(self, std::move(done), true);
    hold.lock();
    --self->running_;
  }
}

void WorkQueueSteps::post_done(WorkQueue* self, WorkQueue::Done done, bool ran) {
  if (!done) return;
  // post() refuses only once close_posts() has run, and stop() calls that
  // after the last worker has been joined; or when memory runs out. A
  // completion is never dropped unseen: out of memory here ends the process,
  // as an allocation that throws would.
  if (self->post_->post([done = std::move(done), ran] { done(ran); }) != 0) {
    TARVEX_LOG("WorkQueue: cannot hand a completion to the loop: %s\n", strerror(errno));
    abort();
  }
}
