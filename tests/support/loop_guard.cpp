// SPDX-License-Identifier: Apache-2.0
#include "loop_guard.h"

namespace tarvex::test {

LoopGuard::LoopGuard(Multiplexer& loop, unsigned int limit_ms)
    : loop_(loop), timer_(loop.timers.create_timer(limit_ms, &LoopGuard::fire, this)) {}

LoopGuard::~LoopGuard() {
  disarm();
}

void LoopGuard::disarm() {
  if (timer_ != nullptr) loop_.timers.del_timer(timer_);
  timer_ = nullptr;
}

void LoopGuard::fire(void* self) {
  auto* guard = static_cast<LoopGuard*>(self);
  guard->timer_ = nullptr;  // a fired timer's handle is stale
  guard->fired_ = true;
  guard->loop_.running = false;
}

bool run_loop(Multiplexer& loop, unsigned int limit_ms) {
  LoopGuard guard(loop, limit_ms);
  loop.running = true;
  loop.run();
  return !guard.fired();
}

}  // namespace tarvex::test
