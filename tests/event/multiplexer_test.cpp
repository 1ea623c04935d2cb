// SPDX-License-Identifier: Apache-2.0
#include <tarvex/fd_handler.h>
#include <tarvex/loop_wait.h>
#include <tarvex/multiplexer.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clocks.h"
#include "fds.h"
#include "log_capture.h"
#include "loop_guard.h"
#include "sys_fault.h"

namespace {

using tarvex::test::open_fd_count;
using tarvex::test::Pipe;
using tarvex::test::ScopedCall;
using Journal = std::vector<std::string>;

// Writes "name:events" into the journal for every call, then runs `action`
// (which may destroy the handler).
class Recorder : public FdHandler {
 public:
  Recorder(std::string name, int fd, Multiplexer* m, Journal* journal)
      : FdHandler(fd, m), name(std::move(name)), journal(journal) {}
  void process(int events) override {
    journal->push_back(name + ":" + std::to_string(events));
    ++calls;
    std::function<void(int)> act = action;  // survives the handler's destruction
    if (act) act(events);
  }
  std::string name;
  Journal* journal;
  int calls = 0;
  std::function<void(int)> action;
};

// Marks the end of each pass with "|" in the journal and clears `running`
// after `stop_after` passes. It serves the write end of a pipe, which is
// always writable, and is kept in the last slot, so that it is called last in
// every pass.
class Stopper : public FdHandler {
 public:
  Stopper(int fd, Multiplexer* m, Journal* journal) : FdHandler(fd, m), journal(journal) {}
  void process(int) override {
    journal->push_back("|");
    ++passes;
    if (passes >= stop_after) multiplexer->running = false;
    if (move_to_end) {
      multiplexer->unregister_fd(this);
      multiplexer->register_fd(this, POLLOUT);
    }
  }
  Journal* journal;
  int passes = 0;
  int stop_after = 1;
  bool move_to_end = false;  // keep the last slot when others register during a pass
};

// The loop under test waits with `wait_`, forced. One pass is run before the
// test's body, so that a loop that waits with epoll has its set (its one
// descriptor) before a body counts descriptors.
class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(set_loop_wait(&mux, wait_), 0);
    auto p = std::make_unique<Pipe>();
    stopper = std::make_unique<Stopper>(dup(p->w), &mux, &journal);
    pipes.push_back(std::move(p));
    ASSERT_EQ(mux.register_fd(stopper.get(), POLLOUT), 0);
    run_passes(1);
    journal.clear();
  }
  void TearDown() override {
    // The body ran under the wait it was meant for.
    EXPECT_EQ(loop_wait_in_use(&mux), wait_);
  }

  // A descriptor with one byte waiting (POLLIN); with `hangup` the writer has
  // gone as well (POLLIN | POLLHUP). The handler owns the returned descriptor.
  int ready_fd(bool hangup = false) {
    auto p = std::make_unique<Pipe>();
    EXPECT_EQ(::write(p->w, "x", 1), 1);
    if (hangup) tarvex::test::close_fd(p->w);
    int fd = dup(p->r);
    pipes.push_back(std::move(p));
    return fd;
  }

  Recorder* add(const std::string& name, int fd, int events = POLLIN) {
    handlers.push_back(std::make_unique<Recorder>(name, fd, &mux, &journal));
    Recorder* h = handlers.back().get();
    EXPECT_EQ(mux.register_fd(h, events), 0);
    keep_stopper_last();
    return h;
  }

  void keep_stopper_last() {
    mux.unregister_fd(stopper.get());
    mux.register_fd(stopper.get(), POLLOUT);
  }

  // Runs `passes` more dispatch passes.
  void run_passes(int passes) {
    stopper->stop_after = stopper->passes + passes;
    tarvex::test::LoopGuard guard(mux);
    ASSERT_TRUE(guard.armed());
    mux.running = true;
    EXPECT_EQ(mux.run(), 0);
    ASSERT_FALSE(guard.fired()) << "the loop did not stop by itself";
  }

  // Declared first, destroyed last: every handler goes before its loop.
  Multiplexer mux;
  std::vector<std::unique_ptr<Pipe>> pipes;
  Journal journal;
  std::unique_ptr<Stopper> stopper;
  std::vector<std::unique_ptr<Recorder>> handlers;
  LoopWait wait_ = LoopWait::kPoll;
};

// The loop's behaviour, the same under both waits.
class MultiplexerTest : public LoopFixture, public ::testing::WithParamInterface<LoopWait> {
 protected:
  void SetUp() override {
    wait_ = GetParam();
    LoopFixture::SetUp();
  }
};

std::string wait_name(const ::testing::TestParamInfo<LoopWait>& info) {
  return info.param == LoopWait::kEpoll ? "Epoll" : "Poll";
}

INSTANTIATE_TEST_SUITE_P(Waits, MultiplexerTest,
                         ::testing::Values(LoopWait::kPoll, LoopWait::kEpoll), wait_name);

// What only a poll(2) wait has: its timeout and its failures, seen through
// the poll seam.
using MultiplexerPollTest = LoopFixture;

// ---------------------------------------------------------------- dispatch

TEST_P(MultiplexerTest, Dispatch_FollowsRegistrationOrder_AndKeepsItAfterAnUnregister) {
  Recorder* c = add("c", ready_fd());
  Recorder* a = add("a", ready_fd());
  Recorder* b = add("b", ready_fd());
  Recorder* d = add("d", ready_fd());
  run_passes(1);
  EXPECT_EQ(journal, (Journal{"c:1", "a:1", "b:1", "d:1", "|"}));

  mux.unregister_fd(a);
  EXPECT_EQ(mux.find_handler(a), mux.entries.size());
  EXPECT_EQ(mux.find_handler(c), 0u);
  EXPECT_EQ(mux.find_handler(b), 1u);
  EXPECT_EQ(mux.find_handler(d), 2u);
  journal.clear();
  run_passes(2);
  EXPECT_EQ(journal, (Journal{"c:1", "b:1", "d:1", "|", "c:1", "b:1", "d:1", "|"}));
  EXPECT_EQ(a->calls, 1);
}

TEST_P(MultiplexerTest, HandlerRemovedDuringPass_IsNotCalledLaterInThatPass) {
  struct Case {
    const char* what;
    bool target_is_self;
    bool destroy;
    Journal first_pass, second_pass;
  };
  const Case cases[] = {
      {"unregisters a later one", false, false, {"a:1", "c:1", "|"}, {"a:1", "c:1", "|"}},
      {"destroys a later one", false, true, {"a:1", "c:1", "|"}, {"a:1", "c:1", "|"}},
      {"unregisters itself", true, false, {"a:1", "b:1", "c:1", "|"}, {"b:1", "c:1", "|"}},
      {"destroys itself", true, true, {"a:1", "b:1", "c:1", "|"}, {"b:1", "c:1", "|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handlers.clear();
    journal.clear();
    Recorder* a = add("a", ready_fd());
    Recorder* b = add("b", ready_fd());
    add("c", ready_fd());
    Recorder* target = c.target_is_self ? a : b;
    const int fds_before = open_fd_count();
    size_t slot_after = 0, count_during_pass = 1;
    a->action = [&, target, a](int) {
      a->action = nullptr;  // once
      if (!c.destroy) {
        mux.unregister_fd(target);
      } else {
        for (auto& h : handlers) {
          if (h.get() == target) h.reset();  // unregisters and closes
        }
      }
      // Its slot is emptied for the rest of the pass.
      slot_after = mux.find_current_handler(target);
      count_during_pass = mux.polling_count;
    };
    run_passes(1);
    EXPECT_EQ(journal, c.first_pass);
    EXPECT_EQ(slot_after, count_during_pass);
    EXPECT_EQ(mux.find_handler(target), mux.entries.size());
    EXPECT_EQ(open_fd_count(), fds_before - (c.destroy ? 1 : 0));
    journal.clear();
    run_passes(1);
    EXPECT_EQ(journal, c.second_pass);
  }
}

// close() on a registered handler: from outside the loop, by an earlier handler
// in the pass, or by the handler itself. The old number, left closed or taken
// by an unrelated descriptor with input waiting, must be neither polled nor
// reported to the handler (before, a closed number reported POLLNVAL on every
// pass and a reused one the other descriptor's input).
TEST_P(MultiplexerTest, HandlerClosedWhileRegistered_IsNotCalledForItsOldNumber) {
  enum Who { kOutside, kEarlier, kItself };
  struct Case {
    const char* what;
    Who who;
    bool reuse;
  };
  const Case cases[] = {
      {"closed between runs", kOutside, false},
      {"closed between runs, number reused", kOutside, true},
      {"closed by an earlier handler", kEarlier, false},
      {"closed by an earlier handler, number reused", kEarlier, true},
      {"closed by itself", kItself, false},
      {"closed by itself, number reused", kItself, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handlers.clear();
    journal.clear();
    Recorder* e = add("e", ready_fd());
    Recorder* a = add("a", ready_fd());
    const int old_fd = a->fd;
    Pipe unrelated;  // input waiting, never registered
    ASSERT_EQ(::write(unrelated.w, "u", 1), 1);
    auto close_a = [&] {
      EXPECT_EQ(a->close(), 0);
      if (c.reuse) {
        EXPECT_EQ(dup2(unrelated.r, old_fd), old_fd);
      }
    };
    if (c.who == kOutside) {
      run_passes(1);
      close_a();
    } else {
      Recorder* closer = c.who == kEarlier ? e : a;
      closer->action = [&, closer](int) {
        closer->action = nullptr;
        close_a();
      };
    }
    journal.clear();
    run_passes(3);
    // "a" is called at most once, in the first pass, when it closes itself.
    Journal want;
    for (int pass = 0; pass < 3; ++pass) {
      want.push_back("e:1");
      if (c.who == kItself && pass == 0) want.push_back("a:1");
      want.push_back("|");
    }
    EXPECT_EQ(journal, want);
    EXPECT_NE(mux.find_handler(a), mux.entries.size()) << "close() does not unregister";
    for (unsigned i = 0; i < mux.polling_count; ++i) {
      EXPECT_NE(mux.polling_fds[i].fd, old_fd) << "the old number is still polled";
    }
    mux.unregister_fd(a);  // closed handlers do not unregister on destruction
    if (c.reuse) ::close(old_fd);
  }
}

// `h` has POLLIN and POLLHUP pending (17); an earlier handler acts on it during
// the first pass only.
TEST_P(MultiplexerTest, EventsWithdrawnDuringPass_AreNotDispatchedButOthersStay) {
  struct Case {
    const char* what;
    std::function<int(Multiplexer&, FdHandler*)> act;
    Journal first_pass, second_pass;
    bool rebuild_requested;
  };
  const Case cases[] = {
      {"del_events(POLLIN) leaves the hang-up, then the empty mask is not polled",
       [](Multiplexer& m, FdHandler* h) { return m.del_events(h, POLLIN); },
       {"a:1", "h:16", "|"},
       {"a:1", "|"},
       true},
      {"del_events of bits not in the mask changes nothing",
       [](Multiplexer& m, FdHandler* h) { return m.del_events(h, POLLOUT); },
       {"a:1", "h:17", "|"},
       {"a:1", "h:17", "|"},
       false},
      {"clear_cur_events(POLLIN) for this pass only",
       [](Multiplexer& m, FdHandler* h) {
         m.clear_cur_events(h, POLLIN);
         return 0;
       },
       {"a:1", "h:16", "|"},
       {"a:1", "h:17", "|"},
       false},
      {"clear_cur_events of every pending bit skips the slot",
       [](Multiplexer& m, FdHandler* h) {
         m.clear_cur_events(h, POLLIN | POLLHUP);
         return 0;
       },
       {"a:1", "|"},
       {"a:1", "h:17", "|"},
       false},
      // With nothing else changing in the table, the handler must still be
      // polled and called again in the next iteration.
      {"remove_cur_handler for this pass only",
       [](Multiplexer& m, FdHandler* h) {
         m.remove_cur_handler(h);
         return 0;
       },
       {"a:1", "|"},
       {"a:1", "h:17", "|"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handlers.clear();
    journal.clear();
    Recorder* a = add("a", ready_fd());
    Recorder* h = add("h", ready_fd(true));
    int result = 99;
    bool dirty_after = false;
    a->action = [&](int) {
      if (a->calls != 1) return;
      ASSERT_FALSE(mux.array_dirty);
      result = c.act(mux, h);
      dirty_after = mux.array_dirty;
    };
    run_passes(1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dirty_after, c.rebuild_requested);
    EXPECT_EQ(journal, c.first_pass);
    journal.clear();
    run_passes(1);
    EXPECT_EQ(journal, c.second_pass);
  }
}

TEST_P(MultiplexerTest, MaskZero_IsNeitherPolledNorDispatchedUntilAddEventsGivesBits) {
  Recorder* h = add("h", ready_fd(true), 0);
  run_passes(1);
  EXPECT_EQ(journal, (Journal{"|"}));
  EXPECT_EQ(mux.polling_count, 1u);
  EXPECT_EQ(mux.find_current_handler(h), mux.polling_count);

  // Bits already present, or none of them present: 0 and no rebuild.
  ASSERT_FALSE(mux.array_dirty);
  EXPECT_EQ(mux.del_events(h, POLLIN), 0);
  EXPECT_FALSE(mux.array_dirty);
  EXPECT_EQ(mux.add_events(h, POLLIN), 0);
  EXPECT_TRUE(mux.array_dirty);
  EXPECT_EQ(mux.entries[mux.find_handler(h)].events, POLLIN);
  journal.clear();
  run_passes(1);
  EXPECT_EQ(journal, (Journal{"h:17", "|"}));
  EXPECT_EQ(mux.add_events(h, POLLIN), 0);
  EXPECT_FALSE(mux.array_dirty);
  EXPECT_EQ(h->add_events(POLLOUT), 0);  // the handler's own form goes to its loop
  EXPECT_EQ(mux.entries[mux.find_handler(h)].events, POLLIN | POLLOUT);
  EXPECT_EQ(h->del_events(POLLIN | POLLOUT), 0);
  EXPECT_EQ(mux.entries[mux.find_handler(h)].events, 0);
}

TEST_P(MultiplexerTest, HandlerRegisteredDuringPass_IsCalledFromTheNextPollOnly) {
  stopper->move_to_end = true;
  Recorder* a = add("a", ready_fd());
  std::unique_ptr<Recorder> n = std::make_unique<Recorder>("n", ready_fd(), &mux, &journal);
  size_t slot_during_pass = 0;
  a->action = [&](int) {
    if (a->calls != 1) return;
    EXPECT_EQ(mux.register_fd(n.get(), POLLIN), 0);
    slot_during_pass = mux.find_current_handler(n.get());
  };
  run_passes(2);
  EXPECT_EQ(slot_during_pass, 2u);  // polling_count of the first pass: a and the stopper
  EXPECT_EQ(journal, (Journal{"a:1", "|", "a:1", "n:1", "|"}));
  n.reset();  // unregisters itself before the loop goes
}

TEST_P(MultiplexerTest, RunningClearedInProcess_ReturnsAtOnceLeavingLaterSlotsUncalled) {
  Recorder* a = add("a", ready_fd());
  Recorder* b = add("b", ready_fd());
  a->action = [&](int) { mux.running = false; };
  mux.running = true;
  EXPECT_EQ(mux.run(), 0);
  EXPECT_EQ(journal, (Journal{"a:1"}));
  EXPECT_EQ(b->calls, 0);
  // With running clear, run returns without rebuilding or polling.
  EXPECT_EQ(mux.run(), 0);
  EXPECT_EQ(a->calls, 1);
}

TEST_P(MultiplexerTest, LoopRunAgainFromInsideAHook_HandsEachEventOutOnce) {
  // a runs the loop again from its process; the inner run serves b's byte and
  // ends. The outer pass then goes on, and must not hand b the inner poll's
  // event a second time (a blocking read there would hang the daemon; here it finds nothing).
  Recorder* a = add("a", ready_fd());
  Recorder* b = add("b", ready_fd());
  ASSERT_EQ(fcntl(b->fd, F_SETFL, O_NONBLOCK), 0);
  int depth = 0;
  a->action = [&](int) {
    char c;
    ASSERT_EQ(::read(a->fd, &c, 1), 1);
    if (depth++ > 0) return;
    mux.running = true;
    mux.run();
    mux.running = true;  // the outer loop goes on
  };
  b->action = [&](int) {
    char c;
    EXPECT_EQ(::read(b->fd, &c, 1), 1) << "b called for an event already served";
    mux.running = false;
  };
  mux.running = true;
  tarvex::test::LoopGuard guard(mux);
  EXPECT_EQ(mux.run(), 0);
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(b->calls, 1);
}

TEST(MultiplexerStateTest, Run_WithRunningClear_ReturnsBeforeAnyRebuildOrPoll) {
  Multiplexer m;
  EXPECT_TRUE(m.running);
  EXPECT_TRUE(m.array_dirty);
  EXPECT_EQ(m.array_capacity, 0u);
  EXPECT_EQ(m.polling_count, 0u);
  EXPECT_EQ(m.polling_fds, nullptr);
  EXPECT_EQ(m.polling_handlers, nullptr);
  EXPECT_TRUE(m.entries.empty());
  EXPECT_TRUE(m.timers.timer_list.empty());
  m.running = false;
  EXPECT_EQ(m.run(), 0);
  EXPECT_TRUE(m.array_dirty);
  EXPECT_EQ(m.array_capacity, 0u);
  EXPECT_EQ(m.polling_fds, nullptr);
}

// ----------------------------------------------------------- polling arrays

class Idle : public FdHandler {
 public:
  Idle(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  void process(int) override { ADD_FAILURE() << "an idle handler was called"; }
};

TEST(MultiplexerArrayTest, PollingArrays_GrowInStepsOf32AndNeverShrink) {
  Multiplexer m;
  std::vector<std::unique_ptr<Idle>> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(std::make_unique<Idle>(100 + i, &m));
  struct Step {
    size_t entries;
    size_t capacity;
  };
  const Step steps[] = {{1, 32}, {32, 32}, {33, 64}, {64, 64}, {65, 96}, {10, 96}, {0, 96}};
  for (const Step& s : steps) {
    SCOPED_TRACE("entries " + std::to_string(s.entries));
    while (m.entries.size() < s.entries) {
      size_t i = m.entries.size();
      // Every third handler asks for nothing and gets no slot.
      ASSERT_EQ(m.register_fd(idle[i].get(), i % 3 == 2 ? 0 : (i % 2 ? POLLOUT : POLLIN)), 0);
    }
    while (m.entries.size() > s.entries) m.unregister_fd(m.entries.back().handler);
    pollfd* fds_before = m.polling_fds;
    size_t capacity_before = m.array_capacity;
    m.prepare_polling_array();
    EXPECT_EQ(m.array_capacity, s.capacity);
    if (capacity_before == s.capacity) {
      EXPECT_EQ(m.polling_fds, fds_before);
    }
    unsigned int slot = 0;
    for (const Multiplexer::PollingEntry& e : m.entries) {
      if (e.events == 0) {
        EXPECT_EQ(m.find_current_handler(e.handler), m.polling_count);
        continue;
      }
      ASSERT_LT(slot, m.polling_count);
      EXPECT_EQ(m.polling_handlers[slot], e.handler);
      EXPECT_EQ(m.polling_fds[slot].fd, e.handler->fd);
      EXPECT_EQ(m.polling_fds[slot].events, e.events);
      EXPECT_EQ(m.polling_fds[slot].revents, 0);
      ++slot;
    }
    EXPECT_EQ(slot, m.polling_count);
  }
  // A handler that reopened its descriptor is polled on the new one.
  m.register_fd(idle[0].get(), POLLIN);
  idle[0]->fd = 7;
  m.prepare_polling_array();
  EXPECT_EQ(m.polling_fds[0].fd, 7);
  m.unregister_fd(idle[0].get());
  for (auto& h : idle) h->fd = -1;  // not real descriptors: nothing to close
}

// -------------------------------------------------------- timers and poll

Journal* g_journal = nullptr;
void journal_timer(void* name) {
  g_journal->push_back(static_cast<const char*>(name));
}

TEST_P(MultiplexerTest, TimerDueWithReadyDescriptor_FiresBeforeTheHandler) {
  g_journal = &journal;
  Recorder* a = add("a", ready_fd());
  a->action = [&](int) {
    // Due at once, but the pass under way goes on; it fires after the next poll.
    if (a->calls == 1) mux.timers.add_timer(0, journal_timer, const_cast<char*>("t2"));
  };
  ASSERT_EQ(mux.timers.add_timer(0, journal_timer, const_cast<char*>("t1")), 0);
  run_passes(2);
  EXPECT_EQ(journal, (Journal{"t1", "a:1", "|", "t2", "a:1", "|"}));
}

// A timer fires after poll has filled in the results and before the pass: a
// handler it destroys must not be called with the results of that poll.
struct DestroyFromTimer {
  std::vector<std::unique_ptr<Recorder>>* handlers;
  Recorder* victim;
};
void destroy_victim(void* arg) {
  auto* d = static_cast<DestroyFromTimer*>(arg);
  g_journal->push_back("timer");
  for (auto& h : *d->handlers) {
    if (h.get() == d->victim) h.reset();
  }
}

TEST_P(MultiplexerTest, HandlerDestroyedByTimerAfterPoll_IsNotCalledInThatPass) {
  g_journal = &journal;
  add("a", ready_fd());
  Recorder* b = add("b", ready_fd());
  add("c", ready_fd());
  DestroyFromTimer d{&handlers, b};
  ASSERT_EQ(mux.timers.add_timer(0, destroy_victim, &d), 0);
  run_passes(1);
  EXPECT_EQ(journal, (Journal{"timer", "a:1", "c:1", "|"}));
}

int g_poll_calls = 0;
int g_first_result = 0;
std::vector<int> g_timeouts;

// The first call polls for real without waiting, so that revents are filled
// in, and then reports `g_first_result` as an interrupted or timed-out poll.
int first_poll_fails(pollfd* fds, nfds_t n, int timeout) {
  g_journal->push_back("poll");
  if (++g_poll_calls > 1) return ::poll(fds, n, timeout);
  ::poll(fds, n, 0);
  if (g_first_result < 0) errno = EINTR;
  return g_first_result;
}

TEST_F(MultiplexerPollTest, InterruptedOrEmptyPoll_RunsDueTimersAndDispatchesNothing) {
  g_journal = &journal;
  add("a", ready_fd());
  for (int result : {-1, 0}) {
    SCOPED_TRACE("poll returns " + std::to_string(result));
    journal.clear();
    g_poll_calls = 0;
    g_first_result = result;
    ScopedCall seam(&tarvex::sys::Calls::poll, &first_poll_fails);
    ASSERT_EQ(mux.timers.add_timer(0, journal_timer, const_cast<char*>("timer")), 0);
    run_passes(1);
    EXPECT_EQ(journal, (Journal{"poll", "timer", "poll", "a:1", "|"}));
  }
}

// Every poll of the loop's own arrays fails as one with more slots than the
// process may open does; a poll of no descriptor (a plain wait) is real.
int g_failed_polls = 0;
int poll_fails_einval(pollfd* fds, nfds_t n, int timeout) {
  if (n == 0) return ::poll(fds, n, timeout);
  ++g_failed_polls;
  errno = EINVAL;
  return -1;
}
void stop_loop(void* loop) {
  static_cast<Multiplexer*>(loop)->running = false;
}

TEST_F(MultiplexerPollTest, PollThatKeepsFailing_IsLoggedOnceAndRetriedWithoutSpinning) {
  add("a", ready_fd());
  tarvex::test::LogCapture log;
  g_failed_polls = 0;
  ScopedCall seam(&tarvex::sys::Calls::poll, &poll_fails_einval);
  ASSERT_EQ(mux.timers.add_timer(300, stop_loop, &mux), 0);
  mux.running = true;
  EXPECT_EQ(mux.run(), 0);
  // About one try per 100 ms, and the timer still fired on time.
  EXPECT_GE(g_failed_polls, 2);
  EXPECT_LE(g_failed_polls, 6);
  EXPECT_EQ(journal, Journal{});
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"run: poll failed [22(Invalid argument)]\n"}));
}

int recording_poll(pollfd* fds, nfds_t n, int timeout) {
  g_timeouts.push_back(timeout);
  return ::poll(fds, n, timeout);
}
using tarvex::test::failing_clock;
void never(void*) {
  ADD_FAILURE() << "a timer fired";
}

// The stopper is always writable, so none of these polls waits.
TEST_F(MultiplexerPollTest, PollTimeout_IsTheWaitUntilTheFirstTimerOrNoLimit) {
  ScopedCall seam(&tarvex::sys::Calls::poll, &recording_poll);
  g_timeouts.clear();
  mux.running = true;
  stopper->stop_after = stopper->passes + 1;
  EXPECT_EQ(mux.run(), 0);  // no timer pending
  ASSERT_EQ(mux.timers.add_timer(300, never, nullptr), 0);
  mux.running = true;
  stopper->stop_after = stopper->passes + 1;
  EXPECT_EQ(mux.run(), 0);
  {
    ScopedCall clock(&tarvex::sys::Calls::clock_gettime, &failing_clock);
    mux.running = true;
    stopper->stop_after = stopper->passes + 1;
    EXPECT_EQ(mux.run(), 0);  // next_time fails: no limit
  }
  ASSERT_EQ(g_timeouts.size(), 3u);
  EXPECT_EQ(g_timeouts[0], -1);
  EXPECT_GT(g_timeouts[1], 0);
  EXPECT_LE(g_timeouts[1], 300);
  EXPECT_EQ(g_timeouts[2], -1);
  mux.timers.del_timer(never);
}

// ------------------------------------------------------------ bad handles

TEST_P(MultiplexerTest, UnknownOrDuplicateHandler_GetsMinusOneOrNothingAndChangesNothing) {
  Recorder* h = add("h", ready_fd(), POLLIN);
  Recorder stranger("s", -1, &mux, &journal);
  EXPECT_EQ(mux.register_fd(h, POLLOUT), -1);
  EXPECT_EQ(mux.entries[mux.find_handler(h)].events, POLLIN);
  EXPECT_EQ(mux.entries.size(), 2u);

  run_passes(1);
  ASSERT_FALSE(mux.array_dirty);
  EXPECT_EQ(mux.add_events(&stranger, POLLIN), -1);
  EXPECT_EQ(mux.del_events(&stranger, POLLIN), -1);
  EXPECT_EQ(stranger.add_events(POLLIN), -1);
  EXPECT_EQ(stranger.del_events(POLLIN), -1);
  mux.unregister_fd(&stranger);
  mux.unregister_fd(nullptr);
  mux.remove_cur_handler(&stranger);
  mux.clear_cur_events(&stranger, POLLIN);
  EXPECT_FALSE(mux.array_dirty);
  EXPECT_EQ(mux.find_handler(&stranger), mux.entries.size());
  EXPECT_EQ(mux.find_current_handler(&stranger), mux.polling_count);
  EXPECT_EQ(mux.entries.size(), 2u);

  Multiplexer empty;
  EXPECT_EQ(empty.find_handler(h), 0u);
  EXPECT_EQ(empty.find_current_handler(h), 0u);
}

// A null handler is no handler, in a loop that keeps an index or not: it is
// refused (the loop would call through it at its next rebuild), and no slot is
// its own, not even one whose handler was dropped from the pass.
TEST(MultiplexerNullTest, NullHandler_IsRefusedAndFoundInNoEntryAndNoSlot) {
  struct Case {
    const char* name;
    bool told;
    LoopWait wait;
  };
  for (const Case& c :
       {Case{"not told", false, LoopWait::kAuto}, Case{"poll", true, LoopWait::kPoll},
        Case{"epoll", true, LoopWait::kEpoll}}) {
    SCOPED_TRACE(c.name);
    Multiplexer mux;
    if (c.told) {
      ASSERT_EQ(set_loop_wait(&mux, c.wait), 0);
    }
    Journal journal;
    Pipe p;
    Recorder a("a", dup(p.w), &mux, &journal);
    Recorder b("b", dup(p.w), &mux, &journal);
    ASSERT_EQ(mux.register_fd(&a, POLLOUT), 0);
    ASSERT_EQ(mux.register_fd(&b, POLLOUT), 0);
    errno = 0;
    ASSERT_EQ(mux.register_fd(nullptr, POLLIN), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mux.entries.size(), 2u);
    EXPECT_EQ(mux.find_handler(nullptr), mux.entries.size());
    size_t slot_of_null = 0;
    a.action = [&](int) { mux.remove_cur_handler(&a); };
    b.action = [&](int) {
      slot_of_null = mux.find_current_handler(nullptr);
      mux.running = false;
    };
    tarvex::test::LoopGuard guard(mux);
    mux.run();
    ASSERT_FALSE(guard.fired());
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(slot_of_null, mux.polling_count);
  }
}

void count_call(void* n) {
  ++*static_cast<int*>(n);
}

TEST(MultiplexerStateTest, Destructor_FreesPendingTimersWithoutCallingThemAndLeavesHandlers) {
  int called = 0;
  Journal journal;
  Multiplexer survivor;  // declared first: outlives h, which is bound to it last
  auto m = std::make_unique<Multiplexer>();
  Recorder h("h", -1, m.get(), &journal);
  ASSERT_EQ(m->register_fd(&h, POLLIN), 0);
  m->prepare_polling_array();
  for (unsigned ms : {0u, 10u, 100000u}) ASSERT_EQ(m->timers.add_timer(ms, count_call, &called), 0);
  m.reset();
  EXPECT_EQ(called, 0);
  EXPECT_EQ(h.fd, -1);
  EXPECT_TRUE(journal.empty());
  // A handler's destructor calls into its loop, so it must not outlive it.
  h.multiplexer = &survivor;
}

}  // namespace
