// SPDX-License-Identifier: Apache-2.0
#include <tarvex/loop_post.h>
#include <tarvex/multiplexer.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>

#include <new>
#include <utility>

#include "internal/sys_calls.h"
#include "log/log_internal.h"

namespace {

// Makes the loop's next poll find the eventfd readable. The counter only
// needs to be non-zero; it cannot overflow from single increments that the
// loop clears, so a failed write leaves nothing to do.
void wake(int wake_fd) {
  uint64_t one = 1;
  ssize_t ignored = tarvex::sys::calls.write(wake_fd, &one, sizeof one);
  (void)ignored;
}

}  // namespace

// The library is built without exceptions: a node is taken from the nothrow
// operator new before the lock, so that running out of memory is a result of
// post() rather than an exception that would leave the lock held.
struct LoopPost::Node {
  Task task;
  Node* next;
};

LoopPost::LoopPost(Multiplexer* multiplexer) : FdHandler(-1, multiplexer) {}

LoopPost::~LoopPost() {
  close_posts();
  // Every taken post runs.
  run_pending();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_fd_ = -1;
  }
  // The base destructor unregisters and closes the eventfd.
}

int LoopPost::open() {
  if (fd != -1) {
    errno = EBUSY;
    return -1;
  }
  int efd = tarvex::sys::calls.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd == -1) {
    TARVEX_LOG("LoopPost: eventfd failed: %s\n", strerror(errno));
    return -1;
  }
  fd = efd;
  multiplexer->register_fd(this, POLLIN);
  std::lock_guard<std::mutex> lock(mutex_);
  wake_fd_ = efd;
  accepting_ = true;
  return 0;
}

int LoopPost::post(Task task) {
  if (!task) {
    errno = EINVAL;
    return -1;
  }
  Node* node = new (std::nothrow) Node{std::move(task), nullptr};
  if (node == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (accepting_) {
      const bool was_empty = head_ == nullptr;
      if (was_empty) {
        head_ = node;
      } else {
        tail_->next = node;
      }
      tail_ = node;
      ++queued_;
      if (was_empty) wake(wake_fd_);
      return 0;
    }
  }
  delete node;  // outside the lock: the task's captures may be anything
  errno = EPIPE;
  return -1;
}

void LoopPost::close_posts() {
  std::lock_guard<std::mutex> lock(mutex_);
  accepting_ = false;
}

size_t LoopPost::run_pending() {
  // Called again from inside a task: the outer call goes on with the batch
  // in order, so the nested one runs nothing.
  if (running_batch_) {
    wake_again_ = true;
    return 0;
  }
  Node* batch = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch = head_;
    head_ = nullptr;
    tail_ = nullptr;
    queued_ = 0;
  }
  // Run outside the lock: a task may post, and posting threads never wait on
  // a task.
  running_batch_ = true;
  size_t ran = 0;
  // Tasks must not throw: the library is built without exceptions, so one
  // that escapes a task passes through these frames without their clean-up.
  while (batch != nullptr) {
    Node* node = batch;
    batch = node->next;
    ++ran;
    node->task();
    delete node;
  }
  running_batch_ = false;
  if (!wake_again_) return ran;
  // A loop run again from inside a task took the wake-up of posts that the
  // nested call could not run: wake the next pass for them.
  wake_again_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (head_ != nullptr && wake_fd_ >= 0) wake(wake_fd_);
  return ran;
}

size_t LoopPost::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

void LoopPost::process(int /*events*/) {
  // Clear the counter before taking the queue: a post that lands after the
  // swap writes again and wakes the next pass.
  uint64_t count = 0;
  ssize_t ignored = tarvex::sys::calls.read(fd, &count, sizeof count);
  (void)ignored;
  run_pending();
}
