// SPDX-License-Identifier: Apache-2.0
// How the loop waits for its timers: until the first due time and no longer,
// once per expiry, never without need, and across a suspend of the device.
// These tests put poll, the boot clock and the timer descriptor calls behind
// a virtual clock (a suspend makes the boot clock jump while a wait runs), so
// they live apart from the dispatch tests.
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "sys_fault.h"

namespace {

using tarvex::test::open_fd_count;
using tarvex::test::Pipe;
using tarvex::test::ScopedCall;

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;

int64_t ns_of(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * kSec + t.tv_nsec;
}
timespec ts_of(int64_t ns) {
  timespec t;
  t.tv_sec = static_cast<time_t>(ns / kSec);
  t.tv_nsec = static_cast<long>(ns % kSec);
  return t;
}
int64_t real_boot_ns() {
  timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  return ns_of(t);
}

// --------------------------------------------------- the loop's waits, real

// Every poll of the loop: its timeout and how long the first timer still had
// to go at the loop's last clock reading (-1 when none was pending).
struct PollRecord {
  int timeout;
  int64_t left_ns;
};
std::vector<PollRecord> g_polls;
Multiplexer* g_mux = nullptr;
int g_alarm_creates = 0;

// The loop's last reading of the boot clock, which its timeout was made from.
int64_t g_last_read_ns = 0;
int reading_clock(clockid_t id, timespec* out) {
  int r = ::clock_gettime(id, out);
  if (r == 0 && id == CLOCK_BOOTTIME) g_last_read_ns = ns_of(*out);
  return r;
}

int recording_poll(pollfd* fds, nfds_t n, int timeout) {
  int64_t left = -1;
  if (!g_mux->timers.timer_list.empty()) {
    left = ns_of(g_mux->timers.timer_list.front()->due) - g_last_read_ns;
  }
  g_polls.push_back(PollRecord{timeout, left});
  return ::poll(fds, n, timeout);
}
int counting_timerfd_create(clockid_t clock, int flags) {
  ++g_alarm_creates;
  return ::timerfd_create(clock, flags);
}

// A timer that re-arms itself `left` times and checks at every expiry that it
// is not early.
struct Periodic {
  Multiplexer* mux;
  unsigned period_ms;
  int left;
  int fired = 0;
  int64_t due_ns = 0;
  int64_t worst_late_ns = 0;
  static void tick(void* p) {
    auto* self = static_cast<Periodic*>(p);
    int64_t late = real_boot_ns() - self->due_ns;
    EXPECT_GE(late, 0) << "fired before its due time";
    if (late > self->worst_late_ns) self->worst_late_ns = late;
    ++self->fired;
    if (--self->left == 0) {
      self->mux->running = false;
      return;
    }
    self->arm();
  }
  void arm() {
    TimerManager::Timer* t = mux->timers.create_timer(period_ms, tick, this);
    ASSERT_NE(t, nullptr);
    due_ns = ns_of(t->due);
  }
};

int g_alarm_sets = 0;
int counting_timerfd_settime(int fd, int flags, const itimerspec* v, itimerspec* old) {
  ++g_alarm_sets;
  return ::timerfd_settime(fd, flags, v, old);
}

// Short periods run on poll's timeout alone: one poll per expiry, none with
// timeout 0 (a timer was pending and not due at each), none asking to wait
// beyond the due time by more than the rounding to whole milliseconds. Longer
// ones poll the timer descriptor as well, set once per expiry.
TEST(MultiplexerWaitTest, PeriodicTimer_OneWaitPerExpiry_NeverEarlyNeverZero) {
  struct Case {
    unsigned period_ms;
    int expiries;
    bool alarm;
  };
  for (const Case c : {Case{3, 8, false}, Case{70, 3, true}}) {
    SCOPED_TRACE("period " + std::to_string(c.period_ms) + " ms");
    Multiplexer mux;
    g_mux = &mux;
    g_polls.clear();
    g_alarm_sets = 0;
    ScopedCall poll_seam(&tarvex::sys::Calls::poll, &recording_poll);
    ScopedCall clock_seam(&tarvex::sys::Calls::clock_gettime, &reading_clock);
    ScopedCall settime_seam(&tarvex::sys::Calls::timerfd_settime, &counting_timerfd_settime);
    Periodic timer{&mux, c.period_ms, c.expiries};
    timer.arm();
    EXPECT_EQ(mux.run(), 0);
    EXPECT_EQ(timer.fired, c.expiries);
    EXPECT_EQ(g_polls.size(), static_cast<size_t>(c.expiries));
    EXPECT_EQ(g_alarm_sets, c.alarm ? c.expiries : 0);
    for (const PollRecord& p : g_polls) {
      // On a slow machine (valgrind) the timer may be due by the time the
      // loop reads the clock; then a wait of 0 is right.
      if (p.left_ns <= 0) {
        EXPECT_EQ(p.timeout, 0);
        continue;
      }
      EXPECT_GT(p.timeout, 0) << "a wait of 0 while the timer was " << p.left_ns << " ns ahead";
      EXPECT_GE(p.timeout * kMs, p.left_ns) << "poll may end before the timer is due";
      EXPECT_LT(p.timeout * kMs, p.left_ns + kMs) << "not the wait rounded up to whole ms";
    }
    // Informative only: the machine may be loaded.
    std::printf("period %u ms: worst lateness %.3f ms\n", c.period_ms,
                static_cast<double>(timer.worst_late_ns) / kMs);
  }
}

// With no timer pending the loop polls without a limit and makes no timer
// descriptor: it does not wake up until a descriptor is ready.
class OneShotReader : public FdHandler {
 public:
  using FdHandler::FdHandler;
  void process(int) override {
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    multiplexer->running = false;
  }
};

TEST(MultiplexerWaitTest, NoTimerPending_NoWakeupAndNoDescriptor) {
  Multiplexer mux;
  g_mux = &mux;
  g_polls.clear();
  g_alarm_creates = 0;
  ScopedCall poll_seam(&tarvex::sys::Calls::poll, &recording_poll);
  ScopedCall create_seam(&tarvex::sys::Calls::timerfd_create, &counting_timerfd_create);
  Pipe pipe;
  OneShotReader reader(pipe.r, &mux);
  ASSERT_EQ(mux.register_fd(&reader, POLLIN), 0);
  // A timer that comes and goes leaves no limit behind.
  mux.timers.del_timer(mux.timers.create_timer(
      3600 * 1000, [](void*) {}, nullptr));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(::write(pipe.w, "x", 1), 1);
  });
  EXPECT_EQ(mux.run(), 0);
  writer.join();
  ASSERT_EQ(g_polls.size(), 1u);
  EXPECT_EQ(g_polls[0].timeout, -1);
  EXPECT_EQ(g_alarm_creates, 0);
  mux.unregister_fd(&reader);
  reader.fd = -1;
}

// A record inserted with tv_nsec beyond a second is due, by the ordering,
// at the start of the next second: the loop waits until then, not for the
// nanoseconds taken at face value, and the timer descriptor is armed for it
// (it refuses such a tv_nsec) rather than failing at every pass.
int g_alarm_failures = 0;
int checking_timerfd_settime(int fd, int flags, const itimerspec* v, itimerspec* old) {
  ++g_alarm_sets;
  int r = ::timerfd_settime(fd, flags, v, old);
  if (r != 0) ++g_alarm_failures;
  return r;
}
int64_t g_fired_ns = -1;
void note_and_stop(void* mux) {
  g_fired_ns = real_boot_ns();
  static_cast<Multiplexer*>(mux)->running = false;
}

TEST(MultiplexerWaitTest, DueTimeWithTvNsecBeyondASecond_FiresAtTheNextSecondWithTheDescriptor) {
  // Far enough from the next second for a long wait (over 50 ms).
  while (real_boot_ns() % kSec > 800 * kMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Multiplexer mux;
  g_alarm_sets = 0;
  g_alarm_failures = 0;
  g_fired_ns = -1;
  ScopedCall settime_seam(&tarvex::sys::Calls::timerfd_settime, &checking_timerfd_settime);
  const int64_t start = real_boot_ns();
  timespec due;
  due.tv_sec = static_cast<time_t>(start / kSec);
  due.tv_nsec = 1500 * kMs;
  mux.timers.insert_timer(new TimerManager::Timer{due, note_and_stop, &mux});
  const int64_t next_second = (start / kSec + 1) * kSec;
  EXPECT_EQ(mux.run(), 0);
  ASSERT_GE(g_fired_ns, next_second);
  EXPECT_LT(g_fired_ns - next_second, 100 * kMs) << "the wait took tv_nsec at face value";
  EXPECT_GE(g_alarm_sets, 1);
  EXPECT_EQ(g_alarm_failures, 0);
}

// ----------------------------------------------------- a simulated suspend

// The boot clock the library reads is the real one plus `offset`. The first
// poll that waits makes the device "sleep": the boot clock jumps ahead by
// `suspend_ns` while the monotonic clock, on which poll's timeout runs, does
// not move. A real timerfd stands for the loop's timer descriptor; its
// absolute deadlines are translated to the real clock and set again when the
// boot clock jumps, as the kernel's boot-clock timers behave on resume. A
// wait that poll's timeout would end only later (on the monotonic clock) is
// cut to 200 ms of real time and the rest added to the boot clock, so that a
// timer that waits for it shows up as late as it would be.
struct VirtualBoot {
  static inline int64_t offset = 0;
  static inline int64_t suspend_ns = 0;
  static inline bool slept = false;
  static inline int64_t resumed_at = 0;  // boot time right after the sleep
  static inline int alarm_fd = -1;
  static inline bool alarm_armed = false;
  static inline int64_t alarm_deadline = 0;  // virtual boot time
  static inline bool refuse_alarm = false;

  static int64_t now() { return real_boot_ns() + offset; }

  static int clock(clockid_t id, timespec* out) {
    if (id != CLOCK_BOOTTIME) return ::clock_gettime(id, out);
    *out = ts_of(now());
    return 0;
  }
  static void set_real_alarm() {
    itimerspec v = {};
    int64_t real = alarm_deadline - offset;
    v.it_value = ts_of(real > 0 ? real : 1);
    ASSERT_EQ(::timerfd_settime(alarm_fd, TFD_TIMER_ABSTIME, &v, nullptr), 0);
  }
  static int create(clockid_t id, int flags) {
    EXPECT_EQ(id, CLOCK_BOOTTIME);
    EXPECT_TRUE(flags & TFD_CLOEXEC);
    if (refuse_alarm) {
      errno = EMFILE;
      return -1;
    }
    alarm_fd = ::timerfd_create(CLOCK_BOOTTIME, flags);
    return alarm_fd;
  }
  static int settime(int fd, int flags, const itimerspec* v, itimerspec* old) {
    EXPECT_EQ(fd, alarm_fd);
    EXPECT_EQ(flags, TFD_TIMER_ABSTIME);
    EXPECT_EQ(old, nullptr);
    alarm_deadline = ns_of(v->it_value);
    alarm_armed = true;
    set_real_alarm();
    return 0;
  }
  static int poll(pollfd* fds, nfds_t n, int timeout) {
    if (!slept && timeout != 0) {
      slept = true;
      offset += suspend_ns;
      resumed_at = now();
      if (alarm_armed) set_real_alarm();
    }
    int cut = timeout < 0 || timeout > 200 ? 200 : timeout;
    int r = ::poll(fds, n, cut);
    if (r == 0 && cut != timeout)
      offset += (timeout < 0 ? 24 * 3600 * 1000LL : timeout - cut) * kMs;
    return r;
  }

  explicit VirtualBoot(int64_t suspend)
      : clock_seam(&tarvex::sys::Calls::clock_gettime, &clock),
        poll_seam(&tarvex::sys::Calls::poll, &VirtualBoot::poll),
        create_seam(&tarvex::sys::Calls::timerfd_create, &create),
        settime_seam(&tarvex::sys::Calls::timerfd_settime, &settime) {
    offset = 0;
    suspend_ns = suspend;
    slept = false;
    resumed_at = 0;
    alarm_fd = -1;
    alarm_armed = false;
    refuse_alarm = false;
  }
  ScopedCall<int (*)(clockid_t, timespec*)> clock_seam;
  ScopedCall<int (*)(pollfd*, nfds_t, int)> poll_seam;
  ScopedCall<int (*)(clockid_t, int)> create_seam;
  ScopedCall<int (*)(int, int, const itimerspec*, itimerspec*)> settime_seam;
};

struct Fire {
  Multiplexer* mux;
  int64_t at = -1;  // virtual boot time
  bool cloexec_while_running = false;
  static void on(void* p) {
    auto* f = static_cast<Fire*>(p);
    f->at = VirtualBoot::now();
    if (VirtualBoot::alarm_fd >= 0) {
      f->cloexec_while_running = (fcntl(VirtualBoot::alarm_fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    f->mux->running = false;
  }
};

// Idle handlers on pipes that stay quiet, to fill the polling arrays; one of
// them may have a byte waiting, which it reads.
class Quiet : public FdHandler {
 public:
  using FdHandler::FdHandler;
  void process(int events) override {
    char c;
    EXPECT_EQ(events, POLLIN);
    EXPECT_EQ(::read(fd, &c, 1), 1);
    ++calls;
  }
  int calls = 0;
};

// A timer that falls due while the device sleeps fires within the bound
// after it wakes up: at once when the wait used the timer descriptor (long
// waits), within the rest of a short wait (at most 50 ms), or within the cap
// on each wait (10 s) when no descriptor can be had. The loop would otherwise
// wait the rest of its timeout on the monotonic clock: a 30-minute timer an
// hour late. With the polling arrays full, the descriptor is polled from a
// copy of them, and the handlers' results still reach them.
TEST(MultiplexerWaitTest, SuspendDuringWait_DueTimerFiresWithinTheBoundAfterResume) {
  struct Case {
    const char* name;
    unsigned delay_ms;
    bool refuse_alarm;
    size_t handlers;  // 32 fill the arrays
    int64_t bound_ns;
  };
  const int64_t slack = 100 * kMs;  // the loop's own latency on a busy machine
  const Case cases[] = {
      {"long wait, timer descriptor", 30 * 60 * 1000, false, 0, 0},
      {"long wait, arrays full", 30 * 60 * 1000, false, 32, 0},
      {"long wait, handlers and a free slot", 30 * 60 * 1000, false, 3, 0},
      {"short wait", 30, false, 0, 50 * kMs},
      {"no timer descriptor: capped wait", 30 * 60 * 1000, true, 0, 10 * kSec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds_before = open_fd_count();
    {
      Multiplexer mux;
      std::vector<std::unique_ptr<Pipe>> pipes;
      std::vector<std::unique_ptr<Quiet>> quiet;
      for (size_t i = 0; i < c.handlers; ++i) {
        pipes.push_back(std::make_unique<Pipe>());
        quiet.push_back(std::make_unique<Quiet>(pipes.back()->r, &mux));
        ASSERT_EQ(mux.register_fd(quiet.back().get(), POLLIN), 0);
      }
      if (c.handlers > 0) {
        ASSERT_EQ(::write(pipes.back()->w, "x", 1), 1);
      }
      VirtualBoot boot(60 * 60 * kSec);  // an hour asleep
      VirtualBoot::refuse_alarm = c.refuse_alarm;
      Fire fire{&mux};
      TimerManager::Timer* t = mux.timers.create_timer(c.delay_ms, Fire::on, &fire);
      ASSERT_NE(t, nullptr);
      int64_t due = ns_of(t->due);
      EXPECT_EQ(mux.run(), 0);
      ASSERT_TRUE(VirtualBoot::slept);
      ASSERT_GE(fire.at, due);
      int64_t late = fire.at - std::max(due, VirtualBoot::resumed_at);
      EXPECT_LE(late, c.bound_ns + slack) << "fired " << late / kMs << " ms after resume";
      if (!c.refuse_alarm && c.delay_ms > 50) {
        EXPECT_TRUE(fire.cloexec_while_running);
      }
      if (c.handlers > 0) {
        EXPECT_EQ(mux.polling_count, c.handlers);
        EXPECT_EQ(quiet.back()->calls, 1);
      }
      for (auto& q : quiet) {
        mux.unregister_fd(q.get());
        q->fd = -1;
      }
    }
    // The descriptor went with the run; nothing is left after the loop.
    EXPECT_EQ(open_fd_count(), fds_before);
  }
}

}  // namespace
