// SPDX-License-Identifier: Apache-2.0
// Runs a Multiplexer over handlers whose poll results the input decides, while
// the handlers, when called, register, unregister, change masks, drop each
// other from the pass, destroy each other (themselves included) and stop the
// loop. Everything observable (each poll array with its events, each call with
// its events, each result of an operation, each find) is written to a trace,
// and the trace must equal that of a reference model: a table of (handler,
// mask) rebuilt into a pass before every poll, where a removal or a withdrawn
// event clears the pass slot and nothing else changes it.
//
// Handlers also close their own or another handler's descriptor while it is
// registered (after which the old number must be neither polled nor reported
// to the handler) and take a descriptor again under a number that another
// handler used before, registering anew, as a daemon reopening a device does.
//
// Handlers and timer callbacks alike may also start timers whose callbacks act
// the same way; the model keeps them as (due, insertion number), fires those
// due after each poll and before the pass, and predicts every poll timeout.
//
// poll, close, clock_gettime and timerfd_create go through the library's system-call table:
// poll is replaced by one that reads the events of each slot from the input
// and lets time pass, close by one that accepts the made-up descriptors of the
// handlers, the clock by one that reads the time this harness keeps.
#include <tarvex/fd_handler.h>
#include <tarvex/loop_wait.h>
#include <tarvex/multiplexer.h>

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "fake_clock.h"
#include "fuzz_common.h"
#include "internal/sys_calls.h"

namespace {

constexpr int kHandlers = 36;  // enough for the polling arrays to grow past 32
constexpr int kFdBase = 1000;  // made-up descriptors, never real ones
constexpr int kReportable = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL;

// The input, read the same way by the real run and by the model.
struct Cursor {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool done() const { return pos >= size; }
  uint8_t next() { return pos < size ? data[pos++] : 0; }
};

int mask_from(uint8_t b) {
  static const int kMasks[] = {0, POLLIN, POLLOUT, POLLIN | POLLOUT};
  return kMasks[b % 4];
}

using Trace = std::vector<long>;
enum : long {
  kPoll = -1,
  kPollFail = -2,
  kCall = -3,
  kResult = -4,
  kReturn = -5,
  kStop = -6,
  kTimerSet = -7,
  kTimerFire = -8
};

// Time that passes in one poll, from the input (only poll moves the clock).
int64_t elapsed(uint8_t b) {
  return (b % 8) * 500000LL;
}

// The poll timeout for the earliest due time: the wait in milliseconds rounded
// up, never below 0; -1 without timers. The loop gets no timer descriptor here
// (see fake_timerfd_create), so a long wait is cut to 10 s.
long timeout_for(const std::vector<std::pair<int64_t, long>>& timers) {
  if (timers.empty()) return -1;
  int64_t d = timers.front().first - g_now;
  if (d <= 0) return 0;
  long ms = static_cast<long>((d + 999999) / 1000000);
  return ms > 50 && ms > 10000 ? 10000 : ms;
}

// The loop polls a timer descriptor beside the handlers during long waits;
// this poll serves made-up descriptors only, so the loop is refused one and
// waits on poll's timeout alone.
int fake_timerfd_create(clockid_t, int) {
  errno = EMFILE;
  return -1;
}

// ---------------------------------------------------------------- real run

struct Real;

class Handler : public FdHandler {
 public:
  Handler(int id, Real* real, Multiplexer* mux)
      : FdHandler(kFdBase + id, mux), id_(id), real_(real) {}
  void process(int events) override;

 private:
  int id_;
  Real* real_;
};

struct Real {
  struct TimerCtx {
    Real* real;
    long seq;
  };
  Cursor in{nullptr, 0};
  Trace trace;
  Multiplexer* mux = nullptr;
  Handler* handlers[kHandlers] = {};
  std::vector<std::unique_ptr<TimerCtx>> timer_ctx;
  static void on_timer(void* p) {
    auto* c = static_cast<TimerCtx*>(p);
    c->real->trace.push_back(kTimerFire);
    c->real->trace.push_back(c->seq);
    c->real->act(-1);
  }

  Handler* get(int id) {
    if (handlers[id] == nullptr) handlers[id] = new Handler(id, this, mux);
    return handlers[id];
  }
  void act(int self);
};

Real* g_real = nullptr;

int fake_poll(pollfd* fds, nfds_t count, int timeout) {
  Real& r = *g_real;
  Multiplexer& m = *r.mux;
  CHECK(fds == m.polling_fds);
  CHECK(count == m.polling_count);
  r.trace.push_back(timeout);
  CHECK(m.array_capacity % 32 == 0 && m.polling_count <= m.array_capacity);
  if (r.in.done()) {
    r.trace.push_back(kStop);
    m.running = false;
    return 0;
  }
  uint8_t head = r.in.next();
  g_now += elapsed(r.in.next());
  if (head % 16 == 15) {
    r.trace.push_back(kPollFail);
    errno = EINTR;
    return -1;
  }
  r.trace.push_back(kPoll);
  r.trace.push_back(static_cast<long>(m.array_capacity));
  int ready = 0;
  for (nfds_t i = 0; i < count; ++i) {
    CHECK(m.polling_handlers[i] != nullptr && m.polling_handlers[i]->fd == fds[i].fd);
    r.trace.push_back(fds[i].fd);
    r.trace.push_back(fds[i].events);
    int rev = r.in.next() & (fds[i].events | POLLERR | POLLHUP | POLLNVAL) & kReportable;
    if (fds[i].fd < 0) rev = 0;  // poll skips a negative descriptor
    fds[i].revents = static_cast<short>(rev);
    if (rev != 0) ++ready;
  }
  return ready;
}

int fake_close(int fd) {
  if (fd >= kFdBase && fd < kFdBase + kHandlers) return 0;
  return tarvex::sys::kRealCalls.close(fd);
}

void Handler::process(int events) {
  real_->trace.push_back(kCall);
  real_->trace.push_back(id_);
  real_->trace.push_back(events);
  real_->act(id_);
}

void Real::act(int self) {
  (void)self;
  uint8_t kind = in.next();
  int t = in.next() % kHandlers;
  uint8_t mask_byte = in.next();
  int mask = mask_from(mask_byte);
  int reuse = mask_byte % kHandlers;
  switch (kind % 14) {
    case 1:
      if (handlers[t]) mux->unregister_fd(handlers[t]);
      break;
    case 2:
      trace.push_back(kResult);
      trace.push_back(mux->register_fd(get(t), mask));
      break;
    case 3:
      trace.push_back(kResult);
      trace.push_back(handlers[t] ? mux->add_events(handlers[t], mask) : -9);
      break;
    case 4:
      trace.push_back(kResult);
      trace.push_back(handlers[t] ? mux->del_events(handlers[t], mask) : -9);
      break;
    case 5:
      if (handlers[t]) mux->clear_cur_events(handlers[t], mask);
      break;
    case 6:
      if (handlers[t]) mux->remove_cur_handler(handlers[t]);
      break;
    case 7:
      // A closed handler is unregistered by its owner before it goes.
      if (handlers[t] && handlers[t]->fd < 0) mux->unregister_fd(handlers[t]);
      delete handlers[t];  // may be the handler being called
      handlers[t] = nullptr;
      break;
    case 8:
      mux->running = false;
      break;
    case 10:
    case 11:
      if (handlers[t]) {  // may be the handler being called
        trace.push_back(kResult);
        trace.push_back(handlers[t]->close());
      }
      break;
    case 12:
      // Opened again, under the number handler `mask_byte` had at first
      // (perhaps a number still in use or just closed), and registered anew.
      if (handlers[t] && handlers[t]->fd < 0) {
        handlers[t]->fd = kFdBase + reuse;
        mux->unregister_fd(handlers[t]);
        trace.push_back(kResult);
        trace.push_back(mux->register_fd(handlers[t], mask));
      }
      break;
    case 9: {
      long seq = static_cast<long>(timer_ctx.size());
      timer_ctx.push_back(std::make_unique<TimerCtx>(TimerCtx{this, seq}));
      CHECK(mux->timers.create_timer(static_cast<unsigned>(mask), on_timer,
                                     timer_ctx.back().get()) != nullptr);
      trace.push_back(kTimerSet);
      trace.push_back(seq);
      break;
    }
    default:
      break;
  }
  if (handlers[t]) {
    size_t slot = mux->find_current_handler(handlers[t]);
    trace.push_back(kResult);
    trace.push_back(static_cast<long>(mux->find_handler(handlers[t])));
    trace.push_back(slot == mux->polling_count ? -1L : static_cast<long>(slot));
  }
}

// ------------------------------------------------------------------ model

struct Model {
  struct Entry {
    int id;
    int mask;
  };
  struct Slot {
    int id;  // -1 once dropped from the pass
    int events;
    int revents;
    int fd;  // the number polled
  };
  Cursor in{nullptr, 0};
  Trace trace;
  bool alive[kHandlers] = {};
  int fd[kHandlers] = {};  // each live handler's descriptor, -1 once closed
  std::vector<Entry> table;
  std::vector<Slot> pass;
  size_t capacity = 0;
  bool running = true;
  std::vector<std::pair<int64_t, long>> timers;  // (due, seq) in firing order
  long timer_seq = 0;

  void fire_due_timers() {
    while (!timers.empty() && timers.front().first <= g_now) {
      long seq = timers.front().second;
      timers.erase(timers.begin());
      trace.push_back(kTimerFire);
      trace.push_back(seq);
      act();
    }
  }

  long table_index(int id) const {
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i].id == id) return static_cast<long>(i);
    }
    return -1;
  }
  Slot* slot_of(int id) {
    for (Slot& s : pass) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  void unregister(int id) {
    long i = table_index(id);
    if (i < 0) return;
    if (Slot* s = slot_of(id)) *s = Slot{-1, s->events, 0, s->fd};
    table.erase(table.begin() + i);
  }

  void act() {
    uint8_t kind = in.next();
    int t = in.next() % kHandlers;
    uint8_t mask_byte = in.next();
    int mask = mask_from(mask_byte);
    int reuse = mask_byte % kHandlers;
    switch (kind % 14) {
      case 1:
        unregister(t);
        break;
      case 2:
        if (!alive[t]) fd[t] = kFdBase + t;
        alive[t] = true;
        trace.push_back(kResult);
        if (table_index(t) >= 0) {
          trace.push_back(-1);
        } else {
          table.push_back(Entry{t, mask});
          trace.push_back(0);
        }
        break;
      case 3: {
        trace.push_back(kResult);
        long i = table_index(t);
        if (!alive[t]) {
          trace.push_back(-9);
        } else if (i < 0) {
          trace.push_back(-1);
        } else {
          table[static_cast<size_t>(i)].mask |= mask;
          trace.push_back(0);
        }
        break;
      }
      case 4: {
        trace.push_back(kResult);
        long i = table_index(t);
        if (!alive[t]) {
          trace.push_back(-9);
        } else if (i < 0) {
          trace.push_back(-1);
        } else {
          if (Slot* s = slot_of(t)) s->revents &= ~mask;
          table[static_cast<size_t>(i)].mask &= ~mask;
          trace.push_back(0);
        }
        break;
      }
      case 5:
        if (Slot* s = slot_of(t)) s->revents &= ~mask;
        break;
      case 6:
        if (Slot* s = slot_of(t)) *s = Slot{-1, s->events, 0, s->fd};
        break;
      case 7:
        unregister(t);
        alive[t] = false;
        break;
      case 8:
        running = false;
        break;
      case 10:
      case 11:
        if (!alive[t]) break;
        trace.push_back(kResult);
        trace.push_back(0);
        // Closing a registered handler drops it from the pass; the next
        // rebuild gives its slot the number -1, which reports nothing.
        if (fd[t] >= 0 && table_index(t) >= 0) {
          if (Slot* s = slot_of(t)) *s = Slot{-1, s->events, 0, s->fd};
        }
        fd[t] = -1;
        break;
      case 12:
        if (alive[t] && fd[t] < 0) {
          fd[t] = kFdBase + reuse;
          unregister(t);
          trace.push_back(kResult);
          table.push_back(Entry{t, mask});
          trace.push_back(0);
        }
        break;
      case 9: {
        // Behind every timer due at the same time or earlier.
        int64_t due = g_now + mask * 1000000LL;
        auto pos = timers.begin();
        while (pos != timers.end() && pos->first <= due) ++pos;
        timers.insert(pos, {due, timer_seq});
        trace.push_back(kTimerSet);
        trace.push_back(timer_seq++);
        break;
      }
      default:
        break;
    }
    if (alive[t]) {
      long i = table_index(t);
      trace.push_back(kResult);
      trace.push_back(i < 0 ? static_cast<long>(table.size()) : i);
      long slot = -1;
      for (size_t k = 0; k < pass.size(); ++k) {
        if (pass[k].id == t) slot = static_cast<long>(k);
      }
      trace.push_back(slot);
    }
  }

  void run() {
    while (running) {
      pass.clear();
      for (const Entry& e : table) {
        if (e.mask != 0) pass.push_back(Slot{e.id, e.mask, 0, fd[e.id]});
      }
      size_t want = (table.size() + 31) / 32 * 32;
      if (want > capacity) capacity = want;
      trace.push_back(timeout_for(timers));
      if (in.done()) {
        trace.push_back(kStop);
        running = false;
        fire_due_timers();
        continue;
      }
      uint8_t head = in.next();
      g_now += elapsed(in.next());
      if (head % 16 == 15) {
        trace.push_back(kPollFail);
        fire_due_timers();
        continue;
      }
      trace.push_back(kPoll);
      trace.push_back(static_cast<long>(capacity));
      int ready = 0;
      for (Slot& s : pass) {
        trace.push_back(s.fd);
        trace.push_back(s.events);
        s.revents = in.next() & (s.events | POLLERR | POLLHUP | POLLNVAL) & kReportable;
        if (s.fd < 0) s.revents = 0;
        if (s.revents != 0) ++ready;
      }
      fire_due_timers();
      if (ready == 0) continue;
      for (size_t k = 0; k < pass.size(); ++k) {
        if (pass[k].id < 0 || pass[k].revents == 0) continue;
        trace.push_back(kCall);
        trace.push_back(pass[k].id);
        trace.push_back(pass[k].revents);
        act();
        if (!running) break;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::sys::calls.poll = fake_poll;
  tarvex::sys::calls.close = fake_close;
  tarvex::sys::calls.clock_gettime = fake_clock;
  tarvex::sys::calls.timerfd_create = fake_timerfd_create;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  Real real;
  real.in = Cursor{input, size};
  Model model;
  model.in = Cursor{input, size};
  g_real = &real;
  // Just before a second boundary, where the truncation of the timeout shows.
  const int64_t start = 1000 * kNs + 999000000;
  g_now = start;
  {
    Multiplexer mux;
    real.mux = &mux;
    // Initial registrations, made before the loop runs. Half the inputs tell
    // the loop to wait with poll: the same waits, but the loop then finds its
    // handlers through its index instead of searching its tables.
    const uint8_t first = real.in.next();
    int initial = first % (kHandlers + 1);
    model.in.next();
    if ((first / (kHandlers + 1)) % 2 == 1) CHECK(set_loop_wait(&mux, LoopWait::kPoll) == 0);
    for (int i = 0; i < initial; ++i) {
      int mask = mask_from(real.in.next());
      model.in.next();
      real.trace.push_back(mux.register_fd(real.get(i), mask));
      model.alive[i] = true;
      model.fd[i] = kFdBase + i;
      model.table.push_back(Model::Entry{i, mask});
      model.trace.push_back(0);
    }
    // The loop returns whenever a handler clears `running`; it is started
    // again until the input is used up.
    while (!real.in.done()) {
      mux.running = true;
      CHECK(mux.run() == 0);
      real.trace.push_back(kReturn);
    }
    g_now = start;
    while (!model.in.done()) {
      model.running = true;
      model.run();
      model.trace.push_back(kReturn);
    }
    if (real.trace != model.trace) {
      size_t i = 0;
      while (i < real.trace.size() && i < model.trace.size() && real.trace[i] == model.trace[i])
        ++i;
      fprintf(stderr, "traces differ at %zu of %zu/%zu\n", i, real.trace.size(),
              model.trace.size());
      fail("trace");
    }
    for (Handler*& h : real.handlers) {
      if (h != nullptr && h->fd < 0) mux.unregister_fd(h);  // closed: the owner unregisters
      delete h;
      h = nullptr;
    }
    CHECK(mux.entries.empty());
  }
  g_real = nullptr;
  return 0;
}
