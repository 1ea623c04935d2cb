// SPDX-License-Identifier: Apache-2.0
#include <tarvex/waiting_events.h>

#include <errno.h>
#include <poll.h>

#include <tarvex/multiplexer.h>

#include "internal/sys_calls.h"

// Returns 1 after calling process() once, 0 when nothing is ready, and -1 with errno set on
// failure.
int serve_waiting_events(FdHandler* handler) {
  if (handler == nullptr || handler->multiplexer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Multiplexer* loop = handler->multiplexer;
  size_t entry = loop->find_handler(handler);
  if (entry == loop->entries.size()) {
    errno = EINVAL;
    return -1;
  }
  if (handler->fd < 0) {
    errno = EBADF;
    return -1;
  }
  const int asked = loop->entries[entry].events;
  // With a zero mask poll could still report POLLERR or POLLHUP, so a muted handler is turned away
  // here.
  if (asked == 0) return 0;
  // Events of the pass under way come first, and are taken from it: each
  // event is handed out once.
  short events = 0;
  // Timers run between the loop's poll and its dispatch, so a timer callback can find revents
  // still waiting here.
  size_t slot = loop->find_current_handler(handler);
  if (slot != loop->polling_count) {
    events = loop->polling_fds[slot].revents;
    loop->polling_fds[slot].revents = 0;
  }
  if (events == 0) {
    pollfd one = {handler->fd, static_cast<short>(asked), 0};
    // The zero timeout keeps this from ever blocking the loop.
    int ready = tarvex::sys::calls.poll(&one, 1, 0);
    if (ready < 0) return -1;
    events = ready == 1 ? one.revents : 0;
  }
  if (events == 0) return 0;
  // Neither handler nor loop is touched after this call, so process() may delete them.
  handler->process(events);
  return 1;
}
