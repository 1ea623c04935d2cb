// SPDX-License-Identifier: Apache-2.0
#include <tarvex/multiplexer.h>

#include <tarvex/fd_handler.h>
#include "internal/sys_calls.h"

namespace {
constexpr size_t kArrayStep = 32;  // the polling arrays grow by this many slots
}

Multiplexer::Multiplexer()
    : running(true),
      array_dirty(true),
      array_capacity(0),
      polling_count(0),
      polling_fds(nullptr),
      polling_handlers(nullptr) {}

Multiplexer::~Multiplexer() {
  delete[] polling_fds;
  delete[] polling_handlers;
}

size_t Multiplexer::find_handler(FdHandler* handler) {
  size_t i = 0;
  while (i < entries.size() && entries[i].handler != handler) ++i;
  return i;
}

size_t Multiplexer::find_current_handler(FdHandler* handler) {
  size_t i = 0;
  while (i < polling_count && polling_handlers[i] != handler) ++i;
  return i;
}

int Multiplexer::register_fd(FdHandler* handler, int events) {
  if (find_handler(handler) != entries.size()) return -1;
  entries.push_back(PollingEntry{handler, events});
  array_dirty = true;
  return 0;
}

void Multiplexer::unregister_fd(FdHandler* handler) {
  size_t i = find_handler(handler);
  if (i == entries.size()) return;
  remove_cur_handler(handler);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  array_dirty = true;
}

int Multiplexer::add_events(FdHandler* handler, int events) {
  size_t i = find_handler(handler);
  if (i == entries.size()) return -1;
  if ((events & ~entries[i].events) == 0) return 0;
  entries[i].events |= events;
  array_dirty = true;
  return 0;
}

int Multiplexer::del_events(FdHandler* handler, int events) {
  size_t i = find_handler(handler);
  if (i == entries.size()) return -1;
  if ((events & entries[i].events) == 0) return 0;
  clear_cur_events(handler, events);
  entries[i].events &= ~events;
  array_dirty = true;
  return 0;
}

void Multiplexer::clear_cur_events(FdHandler* handler, int events) {
  size_t slot = find_current_handler(handler);
  if (slot == polling_count) return;
  polling_fds[slot].revents = static_cast<short>(polling_fds[slot].revents & ~events);
}

void Multiplexer::remove_cur_handler(FdHandler* handler) {
  size_t slot = find_current_handler(handler);
  if (slot == polling_count) return;
  polling_handlers[slot] = nullptr;
  polling_fds[slot].revents = 0;
  // The handler stays registered, but its slot now holds null: rebuild before
  // the next poll so that it is polled again in a slot of its own.
  array_dirty = true;
}

void Multiplexer::prepare_polling_array() {
  size_t n = entries.size();
  if (n > array_capacity) {
    size_t capacity = (n + kArrayStep - 1) & ~(kArrayStep - 1);
    pollfd* fds = new pollfd[capacity];
    delete[] polling_fds;
    polling_fds = fds;
    FdHandler** handlers = new FdHandler*[capacity];
    delete[] polling_handlers;
    polling_handlers = handlers;
    array_capacity = capacity;
  }
  unsigned int j = 0;
  for (const PollingEntry& entry : entries) {
    if (entry.events == 0) continue;
    polling_fds[j].fd = entry.handler->fd;
    polling_fds[j].events = static_cast<short>(entry.events);
    polling_fds[j].revents = 0;
    polling_handlers[j] = entry.handler;
    ++j;
  }
  polling_count = j;
}

int Multiplexer::run() {
  while (running) {
    if (array_dirty) {
      prepare_polling_array();
      array_dirty = false;
    }
    int timeout = 0;
    if (timers.next_time(timeout) < 0) timeout = -1;
    int ready = tarvex::sys::calls.poll(polling_fds, polling_count, timeout);
    timers.run();
    if (ready < 1) continue;
    // A handler unregistered, dropped from the pass or closed during the pass
    // has its slot's revents cleared and its handler set to null: the scan
    // passes over the slot, and the null test keeps the handler from being
    // called whatever the slot reports. The arrays are rebuilt before the next
    // poll, so neither its slot nor a closed number is polled again.
    for (unsigned int i = 0; i < polling_count; ++i) {
      // Quiet slots are skipped in a tight scan: only a handler's process()
      // can change the arrays or the count, so they are read again after
      // each call rather than at every slot.
      const pollfd* fds = polling_fds;
      const unsigned int count = polling_count;
      while (i < count && fds[i].revents == 0) ++i;
      if (i == count) break;
      short revents = fds[i].revents;
      FdHandler* handler = polling_handlers[i];
      if (handler == nullptr) continue;
      handler->process(revents);
      if (!running) return 0;
    }
  }
  return 0;
}
