// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_notifier.h>
#include <tarvex/multiplexer.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "loop_guard.h"

namespace {

using tarvex::test::close_fd;
using tarvex::test::Pipe;
using tarvex::test::run_loop;
using tarvex::test::SocketPair;

// What one callback saw; `which` tells the two callback functions apart.
struct Seen {
  int which;
  void* user_data;
  int events;
};

// Shared by every callback: the calls in order, and the loop to end.
struct Log {
  Multiplexer* loop;
  std::vector<Seen> seen;
};

struct Ctx {
  Log* log;
};

void first_callback(void* user_data, int events) {
  Log* log = static_cast<Ctx*>(user_data)->log;
  log->seen.push_back({1, user_data, events});
  log->loop->running = false;
}

void second_callback(void* user_data, int events) {
  Log* log = static_cast<Ctx*>(user_data)->log;
  log->seen.push_back({2, user_data, events});
  log->loop->running = false;
}

TEST(DataNotifierTest, New_HasNoDescriptorNoCallbackAndIsNotRegistered) {
  Multiplexer loop;
  DataNotifier n(&loop);
  EXPECT_EQ(n.fd, -1);
  EXPECT_EQ(n.multiplexer, &loop);
  EXPECT_EQ(n.user_data, nullptr);
  EXPECT_EQ(n.callback, nullptr);
  EXPECT_TRUE(loop.entries.empty());
}

TEST(DataNotifierTest, WithoutCallback_DropsTheEventUnread_AndTheLoopReportsItAgain) {
  Multiplexer loop;
  SocketPair sp;
  const std::string sent = "abc";
  ASSERT_EQ(::write(sp.b, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

  DataNotifier silent(&loop);
  silent.fd = sp.a;
  sp.a = -1;  // the notifier owns it now
  ASSERT_EQ(loop.register_fd(&silent, POLLIN), 0);

  // A second notifier, always ready and dispatched after `silent`, counts the
  // passes and gives `silent` its callback at the end of the first one.
  struct Pacer {
    DataNotifier* silent;
    Ctx* ctx;
    int passes;
  };
  Log log{&loop, {}};
  Ctx ctx{&log};
  Pacer pacer{&silent, &ctx, 0};
  Pipe ready;
  ASSERT_EQ(::write(ready.w, "x", 1), 1);
  DataNotifier counter(&loop);
  counter.fd = ready.r;
  ready.r = -1;
  counter.set_data_notifier(&pacer, [](void* p, int) {
    auto* pc = static_cast<Pacer*>(p);
    if (++pc->passes == 1) pc->silent->set_data_notifier(pc->ctx, first_callback);
  });
  ASSERT_EQ(loop.register_fd(&counter, POLLIN), 0);

  ASSERT_TRUE(run_loop(loop));

  // Pass one: dropped; pass two: the same readiness reaches the new callback,
  // which ends the loop before `counter` is dispatched again.
  EXPECT_EQ(pacer.passes, 1);
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].events, POLLIN);
  // Nothing was read: all three bytes are still waiting.
  char buf[8];
  EXPECT_EQ(::read(silent.fd, buf, sizeof buf), static_cast<ssize_t>(sent.size()));
  EXPECT_EQ(std::string(buf, sent.size()), sent);
}

TEST(DataNotifierTest, Events_ReachTheCallbackUnchanged) {
  struct Case {
    const char* name;
    int mask;
    int must_hold;  // the bit the case is about
  };
  const Case cases[] = {
      {"peer closed: POLLHUP", POLLIN, POLLHUP},
      {"pipe without reader: POLLERR", POLLOUT, POLLERR},
      {"closed descriptor: POLLNVAL", POLLIN, POLLNVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Multiplexer loop;
    SocketPair sp;
    Pipe pipe;
    int fd = -1;
    if (c.must_hold == POLLHUP) {
      fd = sp.a;
      close_fd(sp.b);
    } else if (c.must_hold == POLLERR) {
      fd = pipe.w;
      close_fd(pipe.r);
    } else {
      // A number far above the open ones, so that no descriptor the test or
      // the loop opens meanwhile (the loop's timer descriptor) takes it.
      int high = fcntl(pipe.r, F_DUPFD, 900);
      ASSERT_GE(high, 900);
      fd = high;
      close_fd(high);
    }
    pollfd probe{fd, static_cast<short>(c.mask), 0};
    ASSERT_EQ(poll(&probe, 1, 0), 1);
    ASSERT_TRUE(probe.revents & c.must_hold);

    Log log{&loop, {}};
    Ctx ctx{&log};
    DataNotifier n(&loop);
    n.fd = fd;
    n.set_data_notifier(&ctx, first_callback);
    ASSERT_EQ(loop.register_fd(&n, c.mask), 0);
    ASSERT_TRUE(run_loop(loop));

    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].events, probe.revents);
    EXPECT_EQ(log.seen[0].user_data, &ctx);
    // The helpers close their own descriptors.
    loop.unregister_fd(&n);
    n.fd = -1;
  }
}

TEST(DataNotifierTest, SecondSetDataNotifier_ReplacesBothValues) {
  Multiplexer loop;
  SocketPair sp;
  ASSERT_EQ(::write(sp.b, "z", 1), 1);
  Log log{&loop, {}};
  Ctx first{&log};
  Ctx second{&log};

  DataNotifier n(&loop);
  n.fd = sp.a;
  sp.a = -1;
  n.set_data_notifier(&first, first_callback);  // before registration
  ASSERT_EQ(loop.register_fd(&n, POLLIN), 0);
  n.set_data_notifier(&second, second_callback);  // after it
  EXPECT_EQ(n.user_data, &second);
  EXPECT_EQ(n.callback, &second_callback);

  ASSERT_TRUE(run_loop(loop));

  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].which, 2);
  EXPECT_EQ(log.seen[0].user_data, &second);
  EXPECT_EQ(log.seen[0].events, POLLIN);
}

}  // namespace
