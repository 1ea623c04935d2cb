// SPDX-License-Identifier: Apache-2.0
// What a loop that waits with epoll could get wrong and poll gets right by
// its nature: several handlers on one number, files epoll refuses, masks that
// change, numbers closed or replaced behind the loop's back, fork. Each case
// runs under both waits with the same expectations, and where it can the
// expectation is what poll(2) itself reports for the same descriptor.
#include <tarvex/fd_handler.h>
#include <tarvex/loop_wait.h>
#include <tarvex/multiplexer.h>
#include <tarvex/thread_base.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event/epoll_wait.h"
#include "fds.h"
#include "log_capture.h"
#include "loop_guard.h"
#include "sys_fault.h"

namespace {

using tarvex::test::fd_target;
using tarvex::test::Pipe;
using tarvex::test::ScopedCall;
using tarvex::test::SocketPair;

// Records every call; runs `action` after recording.
class Probe : public FdHandler {
 public:
  Probe(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  ~Probe() override {
    // The descriptors belong to the tests' helpers.
    multiplexer->unregister_fd(this);
    fd = -1;
  }
  void process(int events) override {
    seen.push_back(events);
    if (action) action(events);
  }
  int last() const { return seen.empty() ? 0 : seen.back(); }
  std::vector<int> seen;
  std::function<void(int)> action;
};

// Always writable (a pipe's write end), registered last: ends the pass count.
class PassCounter : public FdHandler {
 public:
  PassCounter(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  ~PassCounter() override {
    multiplexer->unregister_fd(this);
    fd = -1;  // the pipe's helper closes it
  }
  void process(int) override {
    if (++passes >= stop_after) multiplexer->running = false;
  }
  int passes = 0;
  int stop_after = 1;
};

// What poll(2) reports for `fd` asked for `events`, at once.
int poll_says(int fd, int events) {
  pollfd p{fd, static_cast<short>(events), 0};
  if (::poll(&p, 1, 0) < 0) return -1;
  return p.revents;
}

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Descriptors of this process that are epoll sets.
int epoll_sets_open() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd_target(fd) == "anon_inode:[eventpoll]") ++n;
  }
  return n;
}

class WaitTest : public ::testing::TestWithParam<LoopWait> {
 protected:
  void SetUp() override {
    ASSERT_EQ(set_loop_wait(&mux, GetParam()), 0);
    counter = std::make_unique<PassCounter>(counter_pipe.w, &mux);
    ASSERT_EQ(mux.register_fd(counter.get(), POLLOUT), 0);
    run_passes(1);  // a loop that waits with epoll has its set from here on
  }
  void TearDown() override { EXPECT_EQ(loop_wait_in_use(&mux), GetParam()); }

  Probe* add(int fd, int events) {
    probes.push_back(std::make_unique<Probe>(fd, &mux));
    EXPECT_EQ(mux.register_fd(probes.back().get(), events), 0);
    // The counter stays in the last slot.
    mux.unregister_fd(counter.get());
    mux.register_fd(counter.get(), POLLOUT);
    return probes.back().get();
  }

  void run_passes(int passes) {
    counter->stop_after = counter->passes + passes;
    tarvex::test::LoopGuard guard(mux);
    mux.running = true;
    EXPECT_EQ(mux.run(), 0);
    EXPECT_FALSE(guard.fired());
  }

  Multiplexer mux;
  Pipe counter_pipe;
  std::unique_ptr<PassCounter> counter;
  std::vector<std::unique_ptr<Probe>> probes;
};

std::string wait_name(const ::testing::TestParamInfo<LoopWait>& info) {
  return info.param == LoopWait::kEpoll ? "Epoll" : "Poll";
}
INSTANTIATE_TEST_SUITE_P(Waits, WaitTest, ::testing::Values(LoopWait::kPoll, LoopWait::kEpoll),
                         wait_name);

// Three handlers on one number, asking for input, output and both: each gets
// what poll computes for its own mask (POLLERR and POLLHUP always), and when
// one goes the others still get theirs.
TEST_P(WaitTest, HandlersSharingOneNumber_EachGetOnlyTheirOwnBits) {
  struct Case {
    const char* what;
    std::function<int(SocketPair&, Pipe&)> make;  // the shared number
  };
  const Case cases[] = {
      {"socket with input waiting",
       [](SocketPair& s, Pipe&) {
         EXPECT_EQ(::write(s.b, "x", 1), 1);
         return s.a;
       }},
      {"socket whose peer has gone",
       [](SocketPair& s, Pipe&) {
         tarvex::test::close_fd(s.b);
         return s.a;
       }},
      {"pipe whose writer has gone",
       [](SocketPair&, Pipe& p) {
         tarvex::test::close_fd(p.w);
         return p.r;
       }},
      {"pipe's write end, reader gone",
       [](SocketPair&, Pipe& p) {
         tarvex::test::close_fd(p.r);
         return p.w;
       }},
  };
  const int masks[] = {POLLIN, POLLOUT, POLLIN | POLLOUT};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probes.clear();
    SocketPair s;
    Pipe p;
    const int fd = c.make(s, p);
    std::vector<Probe*> h;
    for (int m : masks) h.push_back(add(fd, m));
    run_passes(2);
    for (size_t i = 0; i < h.size(); ++i) {
      SCOPED_TRACE("mask " + std::to_string(masks[i]));
      const int want = poll_says(fd, masks[i]);
      EXPECT_EQ(h[i]->seen, want == 0 ? std::vector<int>{} : (std::vector<int>{want, want}));
    }
    mux.unregister_fd(h[0]);
    for (Probe* x : h) x->seen.clear();
    run_passes(1);
    EXPECT_TRUE(h[0]->seen.empty());
    for (size_t i = 1; i < h.size(); ++i) {
      const int want = poll_says(fd, masks[i]);
      EXPECT_EQ(h[i]->last(), want) << "mask " << masks[i];
    }
  }
}

// A regular file, a device without poll, a closed number and a negative one,
// beside a pipe with input: poll's answers for each, in registration order,
// every pass.
TEST_P(WaitTest, DescriptorsEpollRefuses_AreReportedAsPollReportsThem) {
  tarvex::test::TempDir dir;
  const int file = ::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_GE(null, 0);
  Pipe pipe;
  ASSERT_EQ(::write(pipe.w, "x", 1), 1);
  // A free number, poll says POLLNVAL; high, so that no descriptor the loop
  // makes for itself (its timer descriptor) takes it.
  int closed = ::fcntl(file, F_DUPFD_CLOEXEC, 700);
  ::close(closed);
  std::vector<int> order;
  const int fds[] = {file, null, closed, -1, pipe.r};
  std::vector<Probe*> h;
  for (int fd : fds) {
    Probe* x = add(fd, POLLIN);
    x->action = [&order, fd](int) { order.push_back(fd); };
    h.push_back(x);
  }
  run_passes(3);
  for (size_t i = 0; i < h.size(); ++i) {
    SCOPED_TRACE("descriptor " + std::to_string(fds[i]));
    if (fds[i] < 0) {
      EXPECT_TRUE(h[i]->seen.empty());
      continue;
    }
    const int want = poll_says(fds[i], POLLIN);
    ASSERT_NE(want, 0);
    EXPECT_EQ(h[i]->seen, (std::vector<int>{want, want, want}));
  }
  std::vector<int> want_order;
  for (int pass = 0; pass < 3; ++pass) {
    for (int fd : fds) {
      if (fd >= 0) want_order.push_back(fd);
    }
  }
  EXPECT_EQ(order, want_order);
  probes.clear();
  ::close(file);
  ::close(null);
}

// A mask changed between passes is what the next pass reports, and input left
// unread is reported at every pass (level-triggered, per slot).
TEST_P(WaitTest, MaskChanges_TakeEffectAtTheNextPass) {
  SocketPair s;
  Probe* h = add(s.a, POLLIN);
  struct Step {
    const char* what;
    std::function<void()> change;
    int want;
  };
  const Step steps[] = {
      {"nothing to read", [] {}, 0},
      {"add POLLOUT", [&] { EXPECT_EQ(h->add_events(POLLOUT), 0); }, POLLOUT},
      {"input arrives", [&] { EXPECT_EQ(::write(s.b, "x", 1), 1); }, POLLIN | POLLOUT},
      {"input left unread", [] {}, POLLIN | POLLOUT},
      {"del POLLOUT", [&] { EXPECT_EQ(h->del_events(POLLOUT), 0); }, POLLIN},
      {"del POLLIN: mask 0", [&] { EXPECT_EQ(h->del_events(POLLIN), 0); }, 0},
      {"add POLLIN again", [&] { EXPECT_EQ(h->add_events(POLLIN), 0); }, POLLIN},
      {"input read",
       [&] {
         char c;
         EXPECT_EQ(::read(s.a, &c, 1), 1);
       },
       0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    h->seen.clear();
    run_passes(1);
    EXPECT_EQ(h->seen, step.want == 0 ? std::vector<int>{} : std::vector<int>{step.want});
  }
}

// A run nested in a hook waits into the same arrays: what the outer pass still
// holds for a slot is what the inner wait found, and a number that stopped
// being ready in between is not reported again, whichever wait the inner run
// uses.
TEST_P(WaitTest, RunNestedInAHook_LeavesNoEarlierResultForTheOuterPass) {
  const LoopWait other = GetParam() == LoopWait::kEpoll ? LoopWait::kPoll : LoopWait::kEpoll;
  for (LoopWait inner : {GetParam(), other}) {
    SCOPED_TRACE(inner == LoopWait::kEpoll ? "inner epoll" : "inner poll");
    probes.clear();
    SocketPair sa;
    SocketPair sb;
    Probe* a = add(sa.a, POLLIN);
    Probe* b = add(sb.a, POLLIN);
    // Each wait has known these registrations before the pass that nests.
    set_loop_wait(&mux, inner);
    run_passes(1);
    set_loop_wait(&mux, GetParam());
    run_passes(1);
    ASSERT_EQ(::write(sa.b, "a", 1), 1);
    ASSERT_EQ(::write(sb.b, "b", 1), 1);
    bool nested = false;
    a->action = [&](int) {
      if (nested) return;
      nested = true;
      char c;
      EXPECT_EQ(::read(sa.a, &c, 1), 1);
      EXPECT_EQ(::read(sb.a, &c, 1), 1);  // b has nothing left to read
      set_loop_wait(&mux, inner);
      counter->stop_after = counter->passes + 1;
      mux.run();
      set_loop_wait(&mux, GetParam());
      mux.running = true;
    };
    run_passes(2);
    EXPECT_EQ(a->seen, std::vector<int>{POLLIN});
    EXPECT_TRUE(b->seen.empty()) << b->seen[0];
  }
}

// Numbers closed or replaced with dup2 without the loop being told: the
// handler is called with what poll reports for the number now, within a
// second (at once with poll).
TEST_P(WaitTest, NumberClosedOrReplacedBehindTheLoopsBack_IsFoundWithinASecond) {
  struct Case {
    const char* what;
    bool keep_other_ref;  // the old file stays open under another number
    bool replace;         // dup2 a pipe with input onto the number
  };
  const Case cases[] = {
      {"closed, its file gone", false, false},
      {"closed, its file still open elsewhere", true, false},
      {"replaced by a pipe with input", false, true},
      {"replaced, the old file still open elsewhere", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probes.clear();
    Pipe old_file;
    Pipe other;
    ASSERT_EQ(::write(other.w, "y", 1), 1);
    // High, so that no descriptor the loop makes for itself takes it.
    int number = ::fcntl(old_file.r, F_DUPFD_CLOEXEC, 700);
    if (!c.keep_other_ref) tarvex::test::close_fd(old_file.r);
    Probe* h = add(number, POLLIN);
    run_passes(2);
    ASSERT_TRUE(h->seen.empty());
    if (c.replace) {
      ASSERT_EQ(::dup2(other.r, number), number);
    } else {
      ::close(number);
    }
    const int want = poll_says(number, POLLIN);
    ASSERT_NE(want, 0);
    const int64_t start = now_ms();
    int64_t found_after = -1;
    h->action = [&](int events) {
      if (events != want) return;
      found_after = now_ms() - start;
      mux.del_events(h, POLLIN);
      mux.running = false;
    };
    counter->stop_after = 1 << 30;  // passes go on until the handler is called
    tarvex::test::LoopGuard guard(mux, 3000);
    mux.running = true;
    mux.run();
    ASSERT_FALSE(guard.fired()) << "not found";
    EXPECT_GE(found_after, 0);
    EXPECT_LE(found_after, 1500);
    for (int e : h->seen) EXPECT_EQ(e, want) << "reported something poll would not";
    probes.clear();
    if (c.replace) ::close(number);
  }
}

// After fork the child's loop is its own: it unregisters the parent's
// handlers and serves a pipe of its own while the parent's loop runs, and the
// parent's handlers are still served afterwards.
TEST_P(WaitTest, ForkedChild_RunsItsOwnLoopWhileTheParentsGoesOn) {
  SocketPair shared;  // the parent's handler
  Pipe child_input;
  Pipe done;  // the child says it is done
  Probe* a = add(shared.a, POLLIN);
  Probe* done_probe = add(done.r, POLLIN);
  run_passes(1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a child that hangs ends
    // The child: change what the parent's set would hold, then run.
    mux.unregister_fd(a);
    mux.unregister_fd(done_probe);
    Probe mine(child_input.r, &mux);
    bool got = false;
    mine.action = [&](int) {
      got = true;
      mux.running = false;
    };
    if (mux.register_fd(&mine, POLLIN) != 0) _exit(2);
    if (::write(child_input.w, "c", 1) != 1) _exit(3);
    counter->stop_after = 1 << 30;
    mux.running = true;
    mux.run();
    if (!got || loop_wait_in_use(&mux) != GetParam()) _exit(4);
    if (::write(done.w, "d", 1) != 1) _exit(5);
    _exit(0);
  }
  // The parent runs until the child is done, then its own handler gets input.
  done_probe->action = [&](int) { mux.running = false; };
  counter->stop_after = 1 << 30;
  {
    tarvex::test::LoopGuard guard(mux, 5000);
    mux.running = true;
    mux.run();
    EXPECT_FALSE(guard.fired());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(::write(shared.b, "p", 1), 1);
  a->action = [&](int) { mux.running = false; };
  tarvex::test::LoopGuard guard(mux, 5000);
  mux.running = true;
  mux.run();
  EXPECT_FALSE(guard.fired()) << "the parent's handler was not served after the fork";
  EXPECT_EQ(a->last(), POLLIN);
}

// ------------------------------------------------------------ epoll alone

// A loop of `n` idle handlers on pipe read ends, and one busy: the counter.
struct BigLoop {
  explicit BigLoop(int n, LoopWait wait) {
    set_loop_wait(&mux, wait);
    for (int i = 0; i < n; ++i) {
      pipes.push_back(std::make_unique<Pipe>());
      idle.push_back(std::make_unique<Probe>(pipes.back()->r, &mux));
      mux.register_fd(idle.back().get(), POLLIN);
    }
    counter = std::make_unique<PassCounter>(counter_pipe.w, &mux);
    mux.register_fd(counter.get(), POLLOUT);
  }
  void run_passes(int passes) {
    counter->stop_after = counter->passes + passes;
    tarvex::test::LoopGuard guard(mux);
    mux.running = true;
    mux.run();
  }
  // One pass with no timer pending (the counter is always ready).
  void step() {
    counter->stop_after = counter->passes + 1;
    mux.running = true;
    mux.run();
  }
  Multiplexer mux;
  Pipe counter_pipe;
  std::vector<std::unique_ptr<Pipe>> pipes;
  std::vector<std::unique_ptr<Probe>> idle;
  std::unique_ptr<PassCounter> counter;
};

int g_ctl_calls = 0;
int counting_ctl(int epfd, int op, int fd, epoll_event* e) {
  ++g_ctl_calls;
  return ::epoll_ctl(epfd, op, fd, e);
}

// The set lives as long as the loop: a loop run one pass at a time makes no
// epoll_ctl per step, and a registration change costs one call for its
// number, not one per registration.
TEST(EpollWaitTest, SetFollowsTheRegistrationsNumberByNumber_AndLivesAcrossRuns) {
  BigLoop big(300, LoopWait::kEpoll);
  // Past the first passes, in which the always-ready counter leaves the set
  // to be polled beside it.
  big.run_passes(100);
  ASSERT_EQ(loop_wait_in_use(&big.mux), LoopWait::kEpoll);
  ScopedCall seam(&tarvex::sys::Calls::epoll_ctl, &counting_ctl);
  g_ctl_calls = 0;
  for (int step = 0; step < 50; ++step) big.step();
  EXPECT_EQ(g_ctl_calls, 0) << "calls per run() of a loop run in steps";
  Pipe extra;
  Probe p(extra.r, &big.mux);
  struct Change {
    const char* what;
    std::function<void()> act;
  };
  const Change changes[] = {
      {"register", [&] { big.mux.register_fd(&p, POLLIN); }},
      {"add a bit", [&] { big.mux.add_events(&p, POLLOUT); }},
      {"withdraw it", [&] { big.mux.del_events(&p, POLLOUT); }},
      {"unregister", [&] { big.mux.unregister_fd(&p); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    g_ctl_calls = 0;
    c.act();
    big.step();
    EXPECT_EQ(g_ctl_calls, 1);
  }
}

// One set per loop, close-on-exec; gone with the loop.
TEST(EpollWaitTest, EachLoopHasOneCloseOnExecSet_GoneWithTheLoop) {
  const int before = epoll_sets_open();
  {
    BigLoop one(4, LoopWait::kEpoll);
    BigLoop two(4, LoopWait::kEpoll);
    one.run_passes(3);
    two.run_passes(3);
    one.run_passes(3);
    EXPECT_EQ(epoll_sets_open(), before + 2);
    for (const std::string& t : tarvex::test::fd_targets_in_execd_child()) {
      EXPECT_NE(t, "anon_inode:[eventpoll]") << "the set leaked into an exec'd program";
    }
  }
  EXPECT_EQ(epoll_sets_open(), before);
}

// A worker's loop has a set of its own, beside its owner's, on its own thread.
class Worker : public ThreadBase {
 public:
  explicit Worker(Multiplexer* owner) : ThreadBase(owner) {}
  int on_starting() override { return 0; }
  void on_start_failed() override {}
  void on_stopped() override {}
  void on_thread_start() override {}
  void on_thread_stop() override {}
  void process_msg(uint8_t msg) override {
    sets_seen = epoll_sets_open();
    in_use = loop_wait_in_use(&loop);
    got = msg;
    // Answer on the owner's side of the pair.
    if (::write(notifier.fd, "r", 1) != 1) got = 0;
  }
  // Owner's loop: the answer.
  void process(int) override {
    char c;
    if (::read(fd, &c, 1) == 1) answered = true;
    multiplexer->running = false;
  }
  bool answered = false;
  int sets_seen = 0;
  LoopWait in_use = LoopWait::kAuto;
  uint8_t got = 0;
};

TEST(EpollWaitTest, WorkersLoop_HasASetOfItsOwn) {
  const int before = epoll_sets_open();
  BigLoop owner(4, LoopWait::kEpoll);
  owner.run_passes(1);
  Worker worker(&owner.mux);
  ASSERT_EQ(set_loop_wait(&worker.loop, LoopWait::kEpoll), 0);
  ASSERT_EQ(worker.start(), 0);
  ASSERT_EQ(worker.send_msg(7), 0);
  owner.counter->stop_after = 1 << 30;
  {
    tarvex::test::LoopGuard guard(owner.mux);
    owner.mux.running = true;
    owner.mux.run();
    EXPECT_FALSE(guard.fired());
  }
  EXPECT_EQ(worker.stop(), 0);
  EXPECT_TRUE(worker.answered);
  EXPECT_EQ(worker.got, 7);
  EXPECT_EQ(worker.in_use, LoopWait::kEpoll);
  EXPECT_EQ(worker.sets_seen, before + 2) << "owner's and worker's";
  EXPECT_EQ(loop_wait_in_use(&owner.mux), LoopWait::kEpoll);
}

// set_loop_wait() from a hook counts from the next pass, also for a loop that
// had no wait state when its run began.
TEST(EpollWaitTest, WaitChangedFromAHook_CountsFromTheNextPass) {
  Multiplexer m;
  Pipe p;
  Probe w(p.w, &m);  // always writable: one call per pass
  ASSERT_EQ(m.register_fd(&w, POLLOUT), 0);
  std::vector<LoopWait> used;
  w.action = [&](int) {
    used.push_back(loop_wait_in_use(&m));
    if (used.size() == 2) set_loop_wait(&m, LoopWait::kEpoll);
    if (used.size() == 4) set_loop_wait(&m, LoopWait::kPoll);
    if (used.size() == 6) m.running = false;
  };
  tarvex::test::LoopGuard guard(m);
  m.run();
  EXPECT_EQ(used, (std::vector<LoopWait>{LoopWait::kPoll, LoopWait::kPoll, LoopWait::kEpoll,
                                         LoopWait::kEpoll, LoopWait::kPoll, LoopWait::kPoll}));
}

// A timer callback that deletes the loop (and its handlers): run() returns
// touching nothing of it, and its set goes with it.
void delete_big_loop(void* big);

TEST(EpollWaitTest, LoopDeletedFromItsOwnTimerCallback_RunReturnsAndItsSetGoes) {
  for (LoopWait wait : {LoopWait::kPoll, LoopWait::kEpoll}) {
    SCOPED_TRACE(wait == LoopWait::kEpoll ? "epoll" : "poll");
    const int before = epoll_sets_open();
    auto* big = new BigLoop(200, wait);
    big->run_passes(1);
    Multiplexer* m = &big->mux;
    ASSERT_EQ(m->timers.add_timer(0, delete_big_loop, big), 0);
    m->running = true;
    EXPECT_EQ(m->run(), 0);
    EXPECT_EQ(epoll_sets_open(), before);
  }
}

void delete_big_loop(void* big) {
  delete static_cast<BigLoop*>(big);
}

// By default the loop chooses: poll while small or busy, epoll while big
// and mostly idle, and back again as the load changes.
TEST(EpollWaitTest, AutoChoice_FollowsTheLoad) {
  const int sets_before = epoll_sets_open();
  BigLoop big(40, LoopWait::kAuto);
  big.run_passes(20);
  EXPECT_EQ(loop_wait_in_use(&big.mux), LoopWait::kPoll) << "40 slots";
  EXPECT_EQ(epoll_sets_open(), sets_before) << "a small loop made a set";
  std::vector<std::unique_ptr<Pipe>> more;
  std::vector<std::unique_ptr<Probe>> extra;
  for (int i = 0; i < 260; ++i) {
    more.push_back(std::make_unique<Pipe>());
    extra.push_back(std::make_unique<Probe>(more.back()->r, &big.mux));
    big.mux.register_fd(extra.back().get(), POLLIN);
  }
  big.run_passes(30);
  EXPECT_EQ(loop_wait_in_use(&big.mux), LoopWait::kEpoll) << "300 slots, one ready";
  // Every one of them becomes ready at every pass (pipe write ends).
  for (size_t i = 0; i < more.size(); ++i) {
    big.mux.unregister_fd(extra[i].get());
    extra[i]->fd = more[i]->w;
    big.mux.register_fd(extra[i].get(), POLLOUT);
  }
  big.run_passes(30);
  EXPECT_EQ(loop_wait_in_use(&big.mux), LoopWait::kPoll) << "300 slots, most ready";
  for (auto& e : extra) big.mux.unregister_fd(e.get());
  for (auto& e : extra) e->fd = -1;
}

// Run by the test below in a program of its own, with the variable set.
TEST(EpollWaitTest, DefaultWaitChild) {
  const char* want = getenv("TARVEX_TEST_WANT_WAIT");
  if (want == nullptr) GTEST_SKIP() << "run by EnvironmentVariable_SetsEveryLoopsWait";
  BigLoop small(4, LoopWait::kAuto);
  Multiplexer plain;  // told nothing
  Pipe p;
  Probe w(p.w, &plain);
  plain.register_fd(&w, POLLOUT);
  w.action = [&](int) { plain.running = false; };
  plain.run();
  EXPECT_EQ(loop_wait_in_use(&plain),
            std::string(want) == "epoll" ? LoopWait::kEpoll : LoopWait::kPoll);
  // set_loop_wait() overrides the variable.
  small.run_passes(2);
  EXPECT_EQ(loop_wait_in_use(&small.mux), LoopWait::kPoll);
}

extern "C" char** environ;

TEST(EpollWaitTest, EnvironmentVariable_SetsEveryLoopsWait) {
  // Starts this program again through /proc/self/exe, which under valgrind
  // or an emulator (qemu) names that tool instead.
  char self_path[4096] = {};
  const ssize_t len = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
  const std::string exe(self_path, len > 0 ? static_cast<size_t>(len) : 0);
  const std::string name = program_invocation_short_name;
  if (tarvex::test::under_valgrind() || exe.size() < name.size() ||
      exe.compare(exe.size() - name.size(), name.size(), name) != 0) {
    GTEST_SKIP() << "this program runs under " << exe;
  }
  for (const char* value : {"poll", "epoll", "auto"}) {
    SCOPED_TRACE(value);
    std::string var = std::string("TARVEX_LOOP_WAIT=") + value;
    std::string want = std::string("TARVEX_TEST_WANT_WAIT=") + value;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "TARVEX_LOOP_WAIT=", 17) != 0) env.push_back(*e);
    }
    env.push_back(&var[0]);
    env.push_back(&want[0]);
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=EpollWaitTest.DefaultWaitChild";
    char* argv[] = {&self[0], &filter[0], nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // 127: the program could not be executed again (a foreign architecture
    // run by an emulator the kernel does not know).
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "cannot exec " << exe;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}

int g_fail_errno = 0;
int failing_create(int) {
  errno = g_fail_errno;
  return -1;
}
int failing_pwait(int, epoll_event*, int, int, const sigset_t*) {
  errno = EINVAL;
  return -1;
}
int g_refused_fd = -1;
int refusing_ctl(int epfd, int op, int fd, epoll_event* e) {
  if (fd == g_refused_fd && op == EPOLL_CTL_ADD) {
    errno = ENOSPC;
    return -1;
  }
  return ::epoll_ctl(epfd, op, fd, e);
}

// Whatever epoll refuses, the loop goes on with poll for it, serves every
// handler, and logs the failure once: the same failure again within a minute
// is held back.
TEST(EpollWaitTest, EpollFailures_DegradeToPollAndAreLoggedOnce) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<ScopedCall<int (*)(int)>>()> create;
    bool pwait_fails;
    bool ctl_refuses;
    const char* line;  // null: held back (the same failure within a minute)
    LoopWait in_use;
  };
  const Case cases[] = {
      {"epoll_create1: EMFILE",
       [] {
         g_fail_errno = EMFILE;
         return std::make_unique<ScopedCall<int (*)(int)>>(&tarvex::sys::Calls::epoll_create1,
                                                           &failing_create);
       },
       false, false, "run: epoll_create1 failed, waiting with poll", LoopWait::kPoll},
      {"epoll_create1: ENOMEM",
       [] {
         g_fail_errno = ENOMEM;
         return std::make_unique<ScopedCall<int (*)(int)>>(&tarvex::sys::Calls::epoll_create1,
                                                           &failing_create);
       },
       false, false, nullptr, LoopWait::kPoll},
      {"epoll_pwait: EINVAL", [] { return nullptr; }, true, false,
       "run: epoll_pwait failed, waiting with poll", LoopWait::kPoll},
      {"epoll_ctl refuses one number", [] { return nullptr; }, false, true,
       "run: epoll_ctl refused", LoopWait::kEpoll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarvex::test::LogCapture log;
    auto create = c.create();
    BigLoop big(200, LoopWait::kEpoll);
    Pipe busy;
    ASSERT_EQ(::write(busy.w, "b", 1), 1);
    Probe b(busy.r, &big.mux);
    g_refused_fd = c.ctl_refuses ? busy.r : -1;
    std::unique_ptr<ScopedCall<int (*)(int, int, int, epoll_event*)>> ctl;
    if (c.ctl_refuses)
      ctl = std::make_unique<ScopedCall<int (*)(int, int, int, epoll_event*)>>(
          &tarvex::sys::Calls::epoll_ctl, &refusing_ctl);
    std::unique_ptr<ScopedCall<int (*)(int, epoll_event*, int, int, const sigset_t*)>> pwait;
    if (c.pwait_fails) {
      pwait = std::make_unique<ScopedCall<int (*)(int, epoll_event*, int, int, const sigset_t*)>>(
          &tarvex::sys::Calls::epoll_pwait, &failing_pwait);
    }
    big.mux.register_fd(&b, POLLIN);
    big.run_passes(20);
    // The busy handler is served at every pass but a failed one.
    EXPECT_GE(b.seen.size(), 19u);
    for (int e : b.seen) EXPECT_EQ(e, POLLIN);
    EXPECT_EQ(loop_wait_in_use(&big.mux), c.in_use);
    std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), c.line != nullptr ? 1u : 0u);
    if (c.line != nullptr) {
      EXPECT_EQ(texts[0].rfind(c.line, 0), 0u) << texts[0];
    }
    big.mux.unregister_fd(&b);
    b.fd = -1;
  }
}

// ------------------------------------------------------------ busy numbers
//
// A number that is ready at pass after pass leaves the set and is polled
// directly beside it, and goes back when it has been idle for a while. What
// the handlers see must not change for it; these cases are the ones where it
// could.

// What the loop's last poll(2) was given, and the epoll_ctl calls it made.
std::vector<int> g_polled;
size_t g_most_polled = 0;
struct CtlCall {
  int op;
  int fd;
};
std::vector<CtlCall> g_ctl;

int recording_poll(pollfd* fds, nfds_t count, int timeout) {
  g_polled.clear();
  for (nfds_t i = 0; i < count; ++i) g_polled.push_back(fds[i].fd);
  g_most_polled = std::max(g_most_polled, g_polled.size());
  return ::poll(fds, count, timeout);
}
int recording_ctl(int epfd, int op, int fd, epoll_event* e) {
  g_ctl.push_back(CtlCall{op, fd});
  return ::epoll_ctl(epfd, op, fd, e);
}

// The calls that added `fd` to the set or took it out. The once-a-second
// check of the set (EPOLL_CTL_MOD) may come at any pass of a slow run.
std::vector<int> ctl_ops(int fd) {
  std::vector<int> ops;
  for (const CtlCall& c : g_ctl) {
    if (c.fd == fd && c.op != EPOLL_CTL_MOD) ops.push_back(c.op);
  }
  return ops;
}
// Every call for `fd`, the checks included.
size_t ctl_calls(int fd) {
  return static_cast<size_t>(
      std::count_if(g_ctl.begin(), g_ctl.end(), [fd](const CtlCall& c) { return c.fd == fd; }));
}

class HotTest : public ::testing::Test {
 protected:
  HotTest()
      : big(200, LoopWait::kEpoll),
        poll_seam(&tarvex::sys::Calls::poll, &recording_poll),
        ctl_seam(&tarvex::sys::Calls::epoll_ctl, &recording_ctl) {
    big.run_passes(1);
  }
  void TearDown() override { EXPECT_EQ(loop_wait_in_use(&big.mux), LoopWait::kEpoll); }

  Probe* add(int fd, int events) {
    probes.push_back(std::make_unique<Probe>(fd, &big.mux));
    EXPECT_EQ(big.mux.register_fd(probes.back().get(), events), 0);
    // The counter stays in the last slot.
    big.mux.unregister_fd(big.counter.get());
    big.mux.register_fd(big.counter.get(), POLLOUT);
    return probes.back().get();
  }
  // One pass; true when `fd` was among the numbers polled directly in it.
  bool step_polls(int fd) {
    g_polled.clear();
    big.step();
    return std::find(g_polled.begin(), g_polled.end(), fd) != g_polled.end();
  }
  // Passes until `fd` is polled directly (hot) or not (cold); false when it
  // still is not after `limit` passes.
  bool run_until(int fd, bool hot, int limit = 400) {
    for (int i = 0; i < limit; ++i) {
      if (step_polls(fd) == hot) return true;
    }
    return false;
  }

  BigLoop big;
  ScopedCall<int (*)(pollfd*, nfds_t, int)> poll_seam;
  ScopedCall<int (*)(int, int, int, epoll_event*)> ctl_seam;
  std::vector<std::unique_ptr<Probe>> probes;
};

// Input left unread: the number turns hot (one epoll_ctl to take it out),
// is reported at every pass meanwhile; once read it goes back into the set
// (one epoll_ctl) and the next input is reported from there.
TEST_F(HotTest, BusyNumber_IsPolledDirectly_ThenGoesBackIntoTheSetWhenIdle) {
  SocketPair s;
  ASSERT_EQ(::write(s.b, "x", 1), 1);
  g_ctl.clear();
  Probe* h = add(s.a, POLLIN);
  ASSERT_TRUE(run_until(s.a, true)) << "never polled directly";
  EXPECT_EQ(ctl_ops(s.a), (std::vector<int>{EPOLL_CTL_ADD, EPOLL_CTL_DEL}));
  EXPECT_FALSE(h->seen.empty());
  for (int e : h->seen) EXPECT_EQ(e, POLLIN);
  char c;
  ASSERT_EQ(::read(s.a, &c, 1), 1);
  h->seen.clear();
  g_ctl.clear();
  ASSERT_TRUE(run_until(s.a, false)) << "never went back into the set";
  EXPECT_TRUE(h->seen.empty());
  EXPECT_EQ(ctl_ops(s.a), (std::vector<int>{EPOLL_CTL_ADD}));
  ASSERT_EQ(::write(s.b, "y", 1), 1);
  EXPECT_FALSE(step_polls(s.a));
  EXPECT_EQ(h->seen, (std::vector<int>{POLLIN}));
}

// Busy numbers in a loop's steady state: after the first passes the busy ones
// are polled directly, no more than the bound at a time, and no number is
// added to the set or taken out of it however long the loop runs (the check
// of every number in the set once a second, one EPOLL_CTL_MOD each, is all).
TEST_F(HotTest, SteadyBusyLoop_MakesNoEpollCtl) {
  struct Case {
    const char* what;
    size_t numbers;
    std::function<bool(int pass)> ready;  // input waits at this pass
    bool all_hot;
  };
  const Case cases[] = {
      {"ready at every pass", 4, [](int) { return true; }, true},
      {"ready at every other pass", 4, [](int p) { return p % 2 == 0; }, true},
      {"in bursts: 8 passes in 40", 4, [](int p) { return p % 40 < 8; }, true},
      {"more busy numbers than are polled directly", tarvex::internal::EpollWait::kMaxHot + 8,
       [](int) { return true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probes.clear();
    std::vector<std::unique_ptr<SocketPair>> pairs;
    int pass = 0;
    // The first handler feeds the others for the next pass.
    Pipe tick;
    Probe* ticker = add(tick.w, POLLOUT);
    ticker->action = [&](int) {
      ++pass;
      for (auto& p : pairs) {
        if (c.ready(pass) && ::write(p->b, "x", 1) != 1) ADD_FAILURE() << "write";
      }
    };
    for (size_t i = 0; i < c.numbers; ++i) {
      pairs.push_back(std::make_unique<SocketPair>());
      Probe* h = add(pairs.back()->a, POLLIN);
      const int fd = pairs.back()->a;
      h->action = [fd](int) {
        char buf[64];
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      };
    }
    for (int i = 0; i < 300; ++i) big.step();
    g_ctl.clear();
    g_most_polled = 0;
    size_t calls = 0;
    for (int i = 0; i < 1000; ++i) {
      g_polled.clear();
      big.step();
      if (c.all_hot) {
        for (auto& p : pairs) {
          EXPECT_NE(std::find(g_polled.begin(), g_polled.end(), p->a), g_polled.end())
              << "pass " << i << ": " << p->a << " not polled directly";
        }
      }
    }
    for (auto& p : probes) calls += p->seen.size();
    EXPECT_GT(calls, 0u);
    for (const CtlCall& call : g_ctl) {
      EXPECT_EQ(call.op, EPOLL_CTL_MOD) << "number " << call.fd;
    }
    // The hot numbers, the set's own descriptor and the loop's timer descriptor.
    EXPECT_LE(g_most_polled, tarvex::internal::EpollWait::kMaxHot + 2);
    probes.clear();
  }
}

// A hot number closed or replaced with dup2 without the loop being told is
// reported as poll reports it from the next pass on; replaced by an idle
// pipe, it goes back into the set as that pipe and its input is reported.
TEST_F(HotTest, HotNumberClosedOrReplacedBehindTheLoopsBack_IsReportedAtTheNextPass) {
  enum class Then { kClose, kBusyPipe, kIdlePipe };
  struct Case {
    const char* what;
    bool keep_other_ref;  // the old file stays open under another number
    Then then;
  };
  const Case cases[] = {
      {"closed, its file gone", false, Then::kClose},
      {"closed, its file still open elsewhere", true, Then::kClose},
      {"replaced by a pipe with input", false, Then::kBusyPipe},
      {"replaced, the old file still open elsewhere", true, Then::kBusyPipe},
      {"replaced by an idle pipe", true, Then::kIdlePipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    probes.clear();
    SocketPair old_file;
    ASSERT_EQ(::write(old_file.b, "x", 1), 1);
    Pipe other;
    if (c.then == Then::kBusyPipe) {
      ASSERT_EQ(::write(other.w, "y", 1), 1);
    }
    // High, so that no descriptor the loop makes for itself takes it.
    int number = ::fcntl(old_file.a, F_DUPFD_CLOEXEC, 700);
    ASSERT_GE(number, 0);
    if (!c.keep_other_ref) tarvex::test::close_fd(old_file.a);
    Probe* h = add(number, POLLIN);
    ASSERT_TRUE(run_until(number, true));
    if (c.then == Then::kClose) {
      ::close(number);
    } else {
      ASSERT_EQ(::dup2(other.r, number), number);
    }
    for (int i = 0; i < 150; ++i) {
      SCOPED_TRACE("pass " + std::to_string(i));
      const int want = poll_says(number, POLLIN);
      h->seen.clear();
      big.step();
      EXPECT_EQ(h->seen, want == 0 ? std::vector<int>{} : std::vector<int>{want});
    }
    if (c.then == Then::kIdlePipe) {
      ASSERT_FALSE(step_polls(number)) << "the idle number is still polled directly";
      ASSERT_EQ(::write(other.w, "z", 1), 1);
      h->seen.clear();
      big.step();
      EXPECT_EQ(h->seen, (std::vector<int>{POLLIN}));
    }
    probes.clear();
    if (c.then != Then::kClose) ::close(number);
  }
}

// Three handlers on one hot number (input, output, both) each get what poll
// computes for their own mask as the socket changes; one unregistered gets
// nothing more, and the number stays polled directly for the others.
TEST_F(HotTest, HandlersSharingAHotNumber_EachGetOnlyTheirOwnBits) {
  SocketPair s;
  ASSERT_EQ(::write(s.b, "x", 1), 1);
  const int masks[] = {POLLIN, POLLOUT, POLLIN | POLLOUT};
  std::vector<Probe*> h;
  for (int m : masks) h.push_back(add(s.a, m));
  ASSERT_TRUE(run_until(s.a, true));
  struct State {
    const char* what;
    std::function<void()> make;
    bool drop_first;  // unregister the first handler
  };
  const State states[] = {
      {"input waiting", [] {}, false},
      {"first handler unregistered", [] {}, true},
      {"input read",
       [&] {
         char c;
         EXPECT_EQ(::read(s.a, &c, 1), 1);
       },
       false},
      {"peer gone", [&] { tarvex::test::close_fd(s.b); }, false},
  };
  bool dropped = false;
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    st.make();
    if (st.drop_first) {
      big.mux.unregister_fd(h[0]);
      dropped = true;
    }
    for (Probe* x : h) x->seen.clear();
    g_ctl.clear();
    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(step_polls(s.a));
    EXPECT_EQ(ctl_calls(s.a), 0u);
    for (size_t i = 0; i < h.size(); ++i) {
      SCOPED_TRACE("mask " + std::to_string(masks[i]));
      const int want = i == 0 && dropped ? 0 : poll_says(s.a, masks[i]);
      EXPECT_EQ(h[i]->seen, want == 0 ? std::vector<int>{} : (std::vector<int>{want, want, want}));
    }
  }
}

// Mask changes of a hot number count from the next pass and cost no
// epoll_ctl; with no bit left it leaves the loop, and asked for again it is
// watched by the set.
TEST_F(HotTest, HotNumbersMaskChanges_TakeEffectAtTheNextPass) {
  SocketPair s;
  ASSERT_EQ(::write(s.b, "x", 1), 1);
  Probe* h = add(s.a, POLLIN);
  ASSERT_TRUE(run_until(s.a, true));
  struct Step {
    const char* what;
    std::function<void()> change;
    int want;
    bool polled_directly;
  };
  const Step steps[] = {
      {"add POLLOUT", [&] { EXPECT_EQ(h->add_events(POLLOUT), 0); }, POLLIN | POLLOUT, true},
      {"del POLLIN", [&] { EXPECT_EQ(h->del_events(POLLIN), 0); }, POLLOUT, true},
      {"del POLLOUT: mask 0", [&] { EXPECT_EQ(h->del_events(POLLOUT), 0); }, 0, false},
      {"add POLLIN again", [&] { EXPECT_EQ(h->add_events(POLLIN), 0); }, POLLIN, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    g_ctl.clear();
    step.change();
    h->seen.clear();
    EXPECT_EQ(step_polls(s.a), step.polled_directly);
    EXPECT_EQ(h->seen, step.want == 0 ? std::vector<int>{} : std::vector<int>{step.want});
    if (step.polled_directly) {
      EXPECT_EQ(ctl_calls(s.a), 0u);
    }
  }
  EXPECT_EQ(ctl_ops(s.a), (std::vector<int>{EPOLL_CTL_ADD}));
}

// Numbers polled directly and numbers reported by the set are dispatched in
// one registration order, and a handler removed during the pass by one before
// it is not called in it, whichever way it was found ready.
TEST_F(HotTest, HotAndColdNumbers_DispatchInRegistrationOrder_RemovedOnesAreSkipped) {
  SocketPair hot1;
  SocketPair cold;
  SocketPair hot2;
  ASSERT_EQ(::write(hot1.b, "x", 1), 1);
  ASSERT_EQ(::write(hot2.b, "x", 1), 1);
  std::vector<int> order;
  Probe* a = add(hot1.a, POLLIN);
  Probe* b = add(cold.a, POLLIN);
  Probe* d = add(hot2.a, POLLIN);
  a->action = [&](int) { order.push_back(1); };
  b->action = [&](int) {
    order.push_back(2);
    char c;
    EXPECT_EQ(::read(cold.a, &c, 1), 1);
  };
  d->action = [&](int) { order.push_back(3); };
  ASSERT_TRUE(run_until(hot1.a, true));
  ASSERT_TRUE(run_until(hot2.a, true));
  order.clear();
  ASSERT_EQ(::write(cold.b, "y", 1), 1);
  EXPECT_FALSE(step_polls(cold.a));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  struct Removal {
    const char* what;
    Probe* by;
    Probe* removed;
    std::vector<int> want;
  };
  const Removal removals[] = {
      {"a hot one by a hot one", a, d, {1, 2}},
      {"a hot one by a cold one", b, d, {1, 2}},
      {"a cold one by a hot one", a, b, {1, 3}},
  };
  for (const Removal& r : removals) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(::write(cold.b, "y", 1), 1);
    Probe* removed = r.removed;
    auto saved = r.by->action;
    r.by->action = [&, saved, removed](int e) {
      saved(e);
      big.mux.unregister_fd(removed);
    };
    order.clear();
    big.step();
    EXPECT_EQ(order, r.want);
    r.by->action = saved;
    // Back in its place for the next case.
    for (Probe* p : {a, b, d}) big.mux.unregister_fd(p);
    for (Probe* p : {a, b, d}) big.mux.register_fd(p, POLLIN);
    big.mux.unregister_fd(big.counter.get());
    big.mux.register_fd(big.counter.get(), POLLOUT);
    char buf[8];
    while (::recv(cold.a, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    big.step();
  }
}

// A forked child with hot numbers of its parent's runs its own loop on its
// own set; the parent's hot and cold numbers are served as before, and its
// set was left alone: no entry it does not know, no epoll_ctl to mend one.
TEST_F(HotTest, ForkedChildOfALoopWithHotNumbers_LeavesTheParentsSetAlone) {
  SocketPair busy;
  ASSERT_EQ(::write(busy.b, "x", 1), 1);
  SocketPair cold;
  Pipe done;
  Probe* hot = add(busy.a, POLLIN);
  Probe* c = add(cold.a, POLLIN);
  Probe* done_probe = add(done.r, POLLIN);
  ASSERT_TRUE(run_until(busy.a, true));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);
    // The child: its own busy number turns hot, the parent's hot one goes
    // idle and back into a set, the cold one is given up.
    Pipe mine_pipe;
    if (::write(mine_pipe.w, "c", 1) != 1) _exit(2);
    Probe mine(mine_pipe.r, &big.mux);
    if (big.mux.register_fd(&mine, POLLIN) != 0) _exit(3);
    big.mux.unregister_fd(big.counter.get());  // the counter stays last
    big.mux.register_fd(big.counter.get(), POLLOUT);
    big.mux.unregister_fd(c);
    big.mux.unregister_fd(done_probe);
    big.mux.del_events(hot, POLLIN);
    big.mux.add_events(hot, POLLOUT);  // writable: busy for a while, then gone
    if (!run_until(mine_pipe.r, true)) _exit(4);
    big.mux.unregister_fd(hot);
    for (int i = 0; i < 200; ++i) big.step();
    if (mine.seen.size() < 200 || loop_wait_in_use(&big.mux) != LoopWait::kEpoll) _exit(5);
    if (::write(done.w, "d", 1) != 1) _exit(6);
    _exit(0);
  }
  c->action = [&](int) {
    char ch;
    EXPECT_EQ(::read(cold.a, &ch, 1), 1);
  };
  bool child_done = false;
  done_probe->action = [&](int) {
    child_done = true;
    char ch;
    EXPECT_EQ(::read(done.r, &ch, 1), 1);
  };
  for (int i = 0; i < 100000 && !child_done; ++i) big.step();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_TRUE(child_done);
  g_ctl.clear();
  hot->seen.clear();
  ASSERT_EQ(::write(cold.b, "p", 1), 1);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(step_polls(busy.a));
  EXPECT_EQ(c->seen, std::vector<int>{POLLIN}) << "the cold number was not served";
  EXPECT_EQ(hot->seen, std::vector<int>(20, POLLIN));
  // A set built afresh would add every number again.
  for (const CtlCall& call : g_ctl) EXPECT_EQ(call.op, EPOLL_CTL_MOD) << "number " << call.fd;
}

}  // namespace
