// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_LOOP_WAIT_H
#define TARVEX_LOOP_WAIT_H

#include "tarvex_export.h"

class Multiplexer;

/// How a Multiplexer waits for its descriptors.
///
/// poll(2) costs time in proportion to every slot of the poll array at every
/// pass, ready or not; epoll(7) costs time in proportion to the descriptors
/// that are ready, plus a system call whenever a registration changes. By
/// default (kAuto) a loop waits with poll, and with epoll while it has many
/// slots (160 or more) and few of them are ready per pass (under one in
/// eight on average); it goes back to poll when the slots drop below 128 or
/// a third or more are ready. What a daemon sees is the same either way:
/// the polling arrays, each slot's revents, the dispatch order and the timers
/// behave exactly as they do with poll (see Multiplexer).
///
/// The environment variable TARVEX_LOOP_WAIT ("poll", "epoll" or "auto"),
/// read once when the first loop of the process needs it, sets the default
/// for every loop; set_loop_wait() sets it for one loop.
enum class LoopWait {
  kAuto = 0,   // choose by the load, pass by pass
  kPoll = 1,   // always poll(2)
  kEpoll = 2,  // always epoll(7) while it can be had (poll otherwise)
};

/// Sets how `loop` waits from its next pass on: 0, or -1 with errno EINVAL
/// for a null loop or a value outside LoopWait. May be called from inside
/// the loop's hooks, or before run() from the thread that holds the loop.
TARVEX_API int set_loop_wait(Multiplexer* loop, LoopWait wait);

/// What `loop` waited with at its last pass: kPoll or kEpoll (kPoll for a
/// loop that has not waited yet, or a null loop).
TARVEX_API LoopWait loop_wait_in_use(const Multiplexer* loop);

#endif  // TARVEX_LOOP_WAIT_H
