// SPDX-License-Identifier: Apache-2.0
// A ThreadBase whose hooks do nothing: a worker with a loop of its own that
// only runs, for tests that need one alive (descriptors it holds, signals it
// inherits, a daemon it is part of). Stopped when destroyed while started.
#ifndef TARVEX_TESTS_IDLE_WORKER_H
#define TARVEX_TESTS_IDLE_WORKER_H

#include <tarvex/thread_base.h>

#include <stdint.h>

namespace tarvex::test {

class IdleWorker : public ThreadBase {
 public:
  using ThreadBase::ThreadBase;
  ~IdleWorker() override {
    if (started) stop();
  }
  void process(int) override {}
  int on_starting() override { return 0; }
  void on_start_failed() override {}
  void on_stopped() override {}
  void on_thread_start() override {}
  void on_thread_stop() override {}
  void process_msg(uint8_t) override {}
};

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_IDLE_WORKER_H
