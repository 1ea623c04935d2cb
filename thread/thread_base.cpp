// SPDX-License-Identifier: Apache-2.0
#include <tarvex/thread_base.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdlib>

#include <tarvex/fd_utils.h>
#include "internal/sys_calls.h"
#include "log/log_internal.h"

namespace {

// Takes both ends of the control pair out of their loops and closes them: the
// worker's end first, then the owner's.
void close_pair(ThreadBase* self) {
  self->loop.unregister_fd(&self->notifier);
  self->notifier.close();
  self->multiplexer->unregister_fd(self);
  self->close();
}

}  // namespace

ThreadBase::ThreadBase(Multiplexer* multiplexer)
    : FdHandler(-1, multiplexer), loop(), thread(), started(0), notifier(&loop) {}

ThreadBase::~ThreadBase() {
  // A running worker would go on calling hooks of an object that is gone, and
  // the members destroyed below are the very loop it runs: it would crash
  // later, far from the cause, or worse. The owner must call stop() first;
  // every build stops the program here, naming the object, as std::thread
  // does for a thread still joinable.
  if (started != 0) {
    TARVEX_LOG(
        "%s: ThreadBase %p destroyed while its worker runs: a started ThreadBase must "
        "be stopped before it is destroyed\n",
        "~ThreadBase", static_cast<void*>(this));
    abort();
  }
}

int ThreadBase::start() {
  if (started) return -1;

  int sk[2];
  // Close-on-exec from their creation: a program the daemon or its worker
  // starts must not inherit the control channel.
  if (tarvex::sys::calls.socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sk) != 0) {
    TARVEX_LOG("%s: socketpair failed. [%d(%s)]\n", "start", errno, strerror(errno));
    return -1;
  }
  fd = sk[0];

  for (int i = 0; i < 2; ++i) {
    if (set_nonblock(sk[i]) != 0) {
      TARVEX_LOG("%s: sk[%d] can't set nonblock flag. [%d(%s)]\n", "start", i, errno,
                 strerror(errno));
      int err = errno;
      close();
      tarvex::sys::close_keeping_errno(sk[1]);
      errno = err;
      return -1;
    }
  }

  multiplexer->register_fd(this, POLLIN);
  notifier.fd = sk[1];
  notifier.set_data_notifier(this, on_control_data);
  loop.register_fd(&notifier, POLLIN);
  // A stop byte from an earlier run cleared the flag; without setting it again
  // the new worker would leave its loop at once.
  loop.running = true;

  if (on_starting() != 0) {
    close_pair(this);
    return -1;
  }

  int rc = tarvex::sys::calls.pthread_create(&thread, nullptr, thread_func, this);
  if (rc == 0) {
    started = 1;
    return 0;
  }
  // Both ends are still open and registered while the hook runs.
  on_start_failed();
  close_pair(this);
  // pthread_create reports through its result, not errno; pass it on there.
  errno = rc;
  return -1;
}

int ThreadBase::stop() {
  if (started != 1) {
    errno = EBADF;  // as send_msg() says of an object that is not started
    return -1;
  }
  // EPIPE: the worker has left its loop (thread_func shut its end for reading)
  // and is ending or has ended; it is joined whether its pair is full or not.
  // Any other failure (the pair is full and the worker still serves) leaves it
  // running, and stop() may be called again later.
  if (send_msg(0) != 0 && errno != EPIPE) return -1;
  int rc = tarvex::sys::calls.pthread_join(thread, nullptr);
  // Joining can only fail for a thread that is no joinable worker of ours
  // (EDEADLK: stop() called from the worker itself); nothing is undone then.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  // The worker has ended: its loop and notifier belong to this thread again.
  close_pair(this);
  // Stopped before the hook, which is the last step: on_stopped() may start
  // the object again or destroy it.
  started = 0;
  on_stopped();
  return 0;
}

int ThreadBase::send_msg(uint8_t msg) {
  // MSG_NOSIGNAL: a worker that no longer reads gives EPIPE, not SIGPIPE.
  return tarvex::sys::calls.send(fd, &msg, 1, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

void ThreadBase::on_control_data(void* user_data, int /*events*/) {
  auto* self = static_cast<ThreadBase*>(user_data);
  uint8_t msg;
  // One byte per readiness report; the loop reports the rest on later passes,
  // in the order they were written. Nothing read (or an error): try next pass.
  if (tarvex::sys::calls.read(self->notifier.fd, &msg, 1) != 1) return;
  if (msg == 0) {
    self->on_thread_stop();
    self->loop.running = false;
    return;
  }
  self->process_msg(msg);
}

void* ThreadBase::thread_func(void* arg) {
  auto* self = static_cast<ThreadBase*>(arg);
  self->on_thread_start();
  self->loop.run();
  // Whether the stop byte or a handler of its own ended the loop, nothing
  // reads the worker's end any more. Shutting it for reading makes every
  // later send to it fail at once with EPIPE, so the owner's messages cannot
  // fill the pair and stop() knows to join instead of waiting for room. It
  // fails only for an end the derived class has closed itself; stop() then
  // needs room for its byte, as it always did.
  tarvex::sys::calls.shutdown(self->notifier.fd, SHUT_RD);
  return nullptr;
}
