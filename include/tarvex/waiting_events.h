// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_WAITING_EVENTS_H
#define TARVEX_WAITING_EVENTS_H

#include "fd_handler.h"
#include "tarvex_export.h"

/// Serves now what `handler`'s descriptor already holds, before a timeout
/// fails the request whose answer may be in it.
///
/// The loop runs its due timers before the handlers of the same pass (a fixed
/// order). After a stall (the process stopped, a long pass, a suspend) a
/// request's timeout and the reply that came in time are both due in one pass,
/// and the timeout runs first: failing the request there would drop an answer
/// that is already waiting, and a client that retries runs the command twice.
/// A timeout callback that calls this first, and fails its request only if it
/// is still unanswered afterwards, lets the reply win:
///
///   void on_timeout(void* p) {
///     Request* r = static_cast<Request*>(p);
///     const unsigned answered = r->bridge->replies;  // counts replies served
///     serve_waiting_events(&r->bridge->device);      // may answer (and free) r
///     if (r->bridge->replies != answered) return;
///     r->fail("timeout");
///   }
///
/// What it does: the events that the pass under way has polled for `handler`
/// and not yet handed out are taken from the pass (so the loop does not hand
/// them out again) and passed to handler->process(); when the pass holds none,
/// the descriptor is polled without waiting for the events `handler` is
/// registered for, and what it reports is passed on. One call of process(),
/// as the loop itself would make; a reply that needs several reads is served
/// by as many calls.
///
/// Returns 1 when process() was called (the handler may have closed or
/// destroyed itself: do not touch it unless you know otherwise), 0 when
/// nothing was waiting, -1 with EINVAL for a null or unregistered handler or
/// EBADF for one without a descriptor, and -1 with poll's errno when that
/// fails. Loop thread only. Made for timer callbacks; any other hook may call
/// it too, except `handler`'s own process() (which would be called again from
/// inside itself) and a process() that `handler` may reach back from: two
/// handlers whose process() each serve the other this way call each other
/// until the stack runs out.
///
/// A handler of line replies that fails requests on a timer of its own (a
/// device handler with transactions, for one) calls this at the top of that
/// timer's callback, on itself, and fails the request only if it is still
/// waiting afterwards.
TARVEX_API int serve_waiting_events(FdHandler* handler);

#endif  // TARVEX_WAITING_EVENTS_H
