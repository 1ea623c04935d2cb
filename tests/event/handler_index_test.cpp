// SPDX-License-Identifier: Apache-2.0
// A big loop finds its handlers through an index rather than by searching
// its tables. Whatever the index holds, what the loop's calls answer must be
// what a search of the public tables answers, after every kind of change:
// registrations and unregistrations in any order, masks set and cleared,
// handlers that change the loop from inside a pass, and a rebuild of the
// polling arrays between changes or not.
#include <tarvex/fd_handler.h>
#include <tarvex/loop_wait.h>
#include <tarvex/multiplexer.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "loop_guard.h"

namespace {

using tarvex::test::Pipe;

class Member : public FdHandler {
 public:
  Member(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  ~Member() override {
    multiplexer->unregister_fd(this);
    fd = -1;  // the pipes belong to the test
  }
  void process(int) override {
    ++calls;
    if (action) action();
  }
  int calls = 0;
  std::function<void()> action;
};

size_t searched_entry(const Multiplexer& m, const FdHandler* h) {
  size_t i = 0;
  while (i < m.entries.size() && m.entries[i].handler != h) ++i;
  return i;
}

size_t searched_slot(const Multiplexer& m, const FdHandler* h) {
  size_t i = 0;
  while (i < m.polling_count && m.polling_handlers[i] != h) ++i;
  return i;
}

class HandlerIndexTest : public ::testing::TestWithParam<LoopWait> {
 protected:
  static constexpr int kHandlers = 400;

  void SetUp() override {
    ASSERT_EQ(set_loop_wait(&mux, GetParam()), 0);
    // Two handlers on each write end (always writable), the rest on read
    // ends, some of which are made readable.
    for (int i = 0; i < kHandlers; ++i) {
      const Pipe& p = pipes[static_cast<size_t>(i) % pipes.size()];
      members.push_back(std::make_unique<Member>(i < 80 ? p.w : p.r, &mux));
    }
    for (size_t i = 0; i < pipes.size(); i += 3) {
      ASSERT_EQ(::write(pipes[i].w, "x", 1), 1);
    }
  }

  int mask_of(size_t k) const { return k < 80 ? POLLOUT : POLLIN; }

  void expect_found_as_searched(const FdHandler* h, const std::string& after) {
    FdHandler* handler = const_cast<FdHandler*>(h);
    ASSERT_EQ(mux.find_handler(handler), searched_entry(mux, h)) << after;
    ASSERT_EQ(mux.find_current_handler(handler), searched_slot(mux, h)) << after;
  }
  // Every handler, registered or not, is found where a search finds it.
  void expect_found_as_searched(const std::string& after) {
    for (const auto& h : members) {
      expect_found_as_searched(h.get(), after);
      if (HasFatalFailure()) return;
    }
  }

  // One pass: the stopper's write end is always ready; it ends the run.
  void one_pass() {
    if (!stopper) {
      stopper = std::make_unique<Member>(stop_pipe.w, &mux);
      stopper->action = [this] { mux.running = false; };
    }
    mux.register_fd(stopper.get(), POLLOUT);  // -1 when it is registered already
    tarvex::test::LoopGuard guard(mux);
    mux.running = true;
    mux.run();
    ASSERT_FALSE(guard.fired());
  }

  Member* pick(std::mt19937& rng) { return members[rng() % members.size()].get(); }

  Multiplexer mux;
  std::vector<Pipe> pipes = std::vector<Pipe>(40);
  std::vector<std::unique_ptr<Member>> members;
  Pipe stop_pipe;
  std::unique_ptr<Member> stopper;
};

TEST_P(HandlerIndexTest, RandomChangesAreFoundAsASearchFindsThem) {
  std::mt19937 rng(20261225);
  for (size_t k = 0; k < members.size(); ++k) {
    ASSERT_EQ(mux.register_fd(members[k].get(), mask_of(k)), 0);
  }
  one_pass();  // the loop keeps its index from its first run on
  expect_found_as_searched("first pass");
  for (int step = 0; step < 2000; ++step) {
    Member* h = pick(rng);
    const bool registered = mux.find_handler(h) != mux.entries.size();
    const size_t k = static_cast<size_t>(
        std::find_if(members.begin(), members.end(), [h](const auto& m) { return m.get() == h; }) -
        members.begin());
    std::string what;
    switch (rng() % 6) {
      case 0:
        what = "register";
        EXPECT_EQ(mux.register_fd(h, rng() % 4 == 0 ? 0 : mask_of(k)), registered ? -1 : 0);
        break;
      case 1:
        what = "unregister";
        mux.unregister_fd(h);
        break;
      case 2:
        what = "add_events";
        EXPECT_EQ(mux.add_events(h, mask_of(k)), registered ? 0 : -1);
        break;
      case 3:
        what = "del_events";
        EXPECT_EQ(mux.del_events(h, mask_of(k)), registered ? 0 : -1);
        break;
      case 4:
        what = "remove_cur_handler";
        mux.remove_cur_handler(h);
        break;
      default:
        what = "pass";
        one_pass();
        break;
    }
    // The handler changed at every step, everyone at every 16th.
    const std::string after = "step " + std::to_string(step) + ": " + what;
    expect_found_as_searched(h, after);
    if (step % 16 == 0) expect_found_as_searched(after);
    if (HasFatalFailure()) return;
  }
}

TEST_P(HandlerIndexTest, ChangesMadeInsideAPassAreFoundAsASearchFindsThem) {
  for (size_t k = 0; k < members.size(); ++k) {
    ASSERT_EQ(mux.register_fd(members[k].get(), mask_of(k)), 0);
  }
  one_pass();
  // Each of ten writers' calls unregisters the next handler and registers it
  // again behind everyone, clears a reader's mask and drops a third handler
  // from the pass: the handlers taken out of their slots are not called in
  // this pass.
  std::vector<Member*> dropped;
  for (size_t k = 0; k < 80; k += 8) {
    Member* later = members[k + 1].get();
    Member* masked = members[k + 100].get();
    Member* gone = members[k + 2].get();
    members[k]->action = [this, later, masked, gone, &dropped] {
      mux.unregister_fd(later);
      mux.register_fd(later, POLLOUT);
      mux.del_events(masked, POLLIN);
      mux.remove_cur_handler(gone);
      dropped.push_back(later);
      dropped.push_back(gone);
      expect_found_as_searched("inside the pass");
    };
  }
  for (auto& m : members) m->calls = 0;
  one_pass();
  for (Member* h : dropped) EXPECT_EQ(h->calls, 0);
  expect_found_as_searched("after the pass");
  one_pass();
  expect_found_as_searched("after the rebuild");
}

// A loop made where a big one was destroyed is a new loop: nothing of the
// old one's record (its index, its epoll set) answers for it, whether the old
// one was last used inside a run or outside one.
TEST(HandlerIndexReuseTest, ALoopMadeAtADestroyedLoopsAddressStartsWithoutItsRecord) {
  // Another loop with a wait part keeps the records in use all along.
  Multiplexer keeper;
  ASSERT_EQ(set_loop_wait(&keeper, LoopWait::kPoll), 0);
  alignas(Multiplexer) unsigned char room[sizeof(Multiplexer)];
  std::vector<Pipe> pipes(4);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Multiplexer* big = new (room) Multiplexer;
    ASSERT_EQ(set_loop_wait(big, LoopWait::kEpoll), 0);
    std::vector<std::unique_ptr<Member>> members;
    for (const Pipe& p : pipes) {
      members.push_back(std::make_unique<Member>(p.w, big));
      ASSERT_EQ(big->register_fd(members.back().get(), POLLOUT), 0);
    }
    members.front()->action = [big] { big->running = false; };
    big->run();
    // Asked outside the run, so that the answer is the one the thread keeps.
    EXPECT_EQ(big->find_handler(members.back().get()), members.size() - 1);
    members.clear();
    big->~Multiplexer();

    Multiplexer* small = new (room) Multiplexer;
    EXPECT_EQ(loop_wait_in_use(small), LoopWait::kPoll);
    auto one = std::make_unique<Member>(pipes[0].w, small);
    EXPECT_EQ(small->find_handler(one.get()), 0u) << "not registered: the end of the empty table";
    ASSERT_EQ(small->register_fd(one.get(), POLLOUT), 0);
    EXPECT_EQ(small->find_handler(one.get()), 0u);
    one->action = [small] { small->running = false; };
    small->run();
    EXPECT_EQ(one->calls, 1);
    EXPECT_EQ(loop_wait_in_use(small), LoopWait::kPoll);
    one.reset();
    small->~Multiplexer();
  }
}

std::string wait_name(const ::testing::TestParamInfo<LoopWait>& info) {
  return info.param == LoopWait::kEpoll ? "Epoll" : "Poll";
}
INSTANTIATE_TEST_SUITE_P(Waits, HandlerIndexTest,
                         ::testing::Values(LoopWait::kPoll, LoopWait::kEpoll), wait_name);

}  // namespace
