// SPDX-License-Identifier: Apache-2.0
// A loop or a timer manager deleted from inside one of its own callbacks: the
// calls under way return without touching it again (the sanitizer builds
// catch any use of the freed object).
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/timer_manager.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_fired;

struct Doomed {
  Multiplexer* loop = nullptr;
  TimerManager* manager = nullptr;  // a manager of its own, when not the loop's
  bool nested = false;              // the deleting timer fires in a nested run
};
Doomed g_doomed;

void fired_late(void*) {
  g_fired.push_back("late");
}

void deletes_owner(void*) {
  g_fired.push_back("deleter");
  delete g_doomed.loop;
  delete g_doomed.manager;
  g_doomed = Doomed{};
}

void runs_nested(void*) {
  g_fired.push_back("outer");
  Multiplexer* loop = g_doomed.loop;
  loop->timers.create_timer(0, deletes_owner, nullptr);
  loop->run();  // returns once the loop is gone
  g_fired.push_back("outer returned");
}

TEST(TimerLoopDeletionTest, ALoopDeletedByItsOwnTimerCallback_StopsRunningWithoutTouchingIt) {
  const struct {
    const char* name;
    bool nested;
    std::vector<std::string> fired;
  } cases[] = {
      {"in run", false, {"deleter"}},
      {"in a nested run", true, {"outer", "late", "deleter", "outer returned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_fired.clear();
    auto* loop = new Multiplexer;
    g_doomed = Doomed{loop, nullptr, c.nested};
    loop->timers.create_timer(0, c.nested ? runs_nested : deletes_owner, nullptr);
    loop->timers.create_timer(0, fired_late, nullptr);  // due too, freed unfired
    loop->timers.create_timer(60000, fired_late, nullptr);
    EXPECT_EQ(loop->run(), 0);
    EXPECT_EQ(g_fired, c.fired);
  }
}

TEST(TimerLoopDeletionTest, AManagerDeletedByItsOwnTimerCallback_ReturnsFromRun) {
  g_fired.clear();
  auto* manager = new TimerManager;
  g_doomed = Doomed{nullptr, manager, false};
  manager->create_timer(0, deletes_owner, nullptr);
  manager->create_timer(0, fired_late, nullptr);
  manager->run();
  EXPECT_EQ(g_fired, std::vector<std::string>{"deleter"});
  // The thread's spares are sound after it: timers come and go as before.
  TimerManager other;
  for (int i = 0; i < 100; ++i) other.create_timer(0, fired_late, nullptr);
  other.run();
  EXPECT_EQ(g_fired.size(), 101u);
}

// A handler that deletes itself and then the loop that called it (handlers
// go before their loop).
class LoopDeleter : public FdHandler {
 public:
  LoopDeleter(int fd, Multiplexer* loop) : FdHandler(fd, loop) {}
  void process(int) override {
    g_fired.push_back("handler");
    Multiplexer* loop = multiplexer;
    fd = -1;  // the test's pipe
    delete this;
    delete loop;
  }
};

TEST(TimerLoopDeletionTest, ALoopDeletedByAHandlersProcess_StopsRunningWithoutTouchingIt) {
  g_fired.clear();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  auto* loop = new Multiplexer;
  ASSERT_EQ(loop->register_fd(new LoopDeleter(p[0], loop), POLLIN), 0);
  loop->timers.create_timer(60000, fired_late, nullptr);
  EXPECT_EQ(loop->run(), 0);
  EXPECT_EQ(g_fired, std::vector<std::string>{"handler"});
  close(p[0]);
  close(p[1]);
}

}  // namespace
