// SPDX-License-Identifier: Apache-2.0
#include <tarvex/device_line_handler.h>
#include <tarvex/device_watch.h>
#include <tarvex/multiplexer.h>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "fds.h"
#include "log_capture.h"
#include "sys_fault.h"
#include "tests/serve/loop_runner.h"

namespace {

using tarvex::test::now_ms;
using tarvex::test::run_until;

// Hands no line on and starts no transaction; it only counts opens and stamps the last one with
// now_ms(), the clock the plugging thread also uses, so the two times can be subtracted.
class Device : public DeviceLineHandler {
 public:
  Device(const std::string& path, Multiplexer* loop) : DeviceLineHandler(path, loop, true) {}
  bool process_line(const uint8_t*, size_t) override { return false; }
  void on_opened() override {
    ++opened;
    opened_ms = now_ms();
  }
  int opened = 0;
  long long opened_ms = 0;
};

// Timers pending in the loop: with the watch on, an absent device has none.
size_t pending_timers(Multiplexer& loop) {
  return loop.timers.timer_list.size();
}

class DeviceWatchTest : public ::testing::Test {
 protected:
  tarvex::test::LogCapture log;
  tarvex::test::TempDir dir;
  tarvex::test::Pty pty;
  Multiplexer loop;
  // Built from dir, so dir has to be declared before it. The folder exists from the start but the
  // file in it does not: an absent device whose folder can be watched.
  std::string path = dir.path + "/gnss0";
};

TEST_F(DeviceWatchTest, AbsentDevice_ArmsNoTimerAndOpensAtOnceWhenItAppears) {
  Device dev(path, &loop);
  ASSERT_EQ(watch_device_folder(&dev, true), 0);
  // Counted after the watch is turned on and before the first try, so the one extra descriptor
  // below is opened by start_open().
  const int fds_before = tarvex::test::open_fd_count();
  dev.start_open(false, true);
  EXPECT_EQ(dev.fd, -1);
  EXPECT_EQ(dev.reopen_timer, nullptr);
  EXPECT_EQ(pending_timers(loop), 0u);
  EXPECT_EQ(tarvex::test::open_fd_count(), fds_before + 1) << "one inotify descriptor";

  // Another file in the folder wakes the loop but makes no try.
  ASSERT_EQ(symlink("/dev/null", (dir.path + "/other").c_str()), 0);
  // Gives the loop time to see the event for the other name. A second failed try would show up as
  // a second log line.
  tarvex::test::run_for(loop, 30);
  EXPECT_EQ(log.lines().size(), 1u) << "only the first failure's line";

  long long appeared = 0;
  std::thread plug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taken before the link is made, so the measured delay includes symlink() itself. The main
    // thread reads it only after join(), which makes the plain variable free of a race.
    appeared = now_ms();
    if (symlink(pty.slave_path.c_str(), path.c_str()) != 0) std::abort();
  });
  const bool found = run_until(
      loop, [&] { return dev.opened == 1; }, 2000);
  plug.join();
  ASSERT_TRUE(found);
  EXPECT_GE(dev.fd, 0);
  EXPECT_LT(dev.opened_ms - appeared, 100) << "found within 100 ms of appearing";
  EXPECT_EQ(tarvex::test::open_fd_count(), fds_before + 1) << "watch closed, device open";
}

TEST_F(DeviceWatchTest, WhereTheWatchCannotBeHad_TheRetryTimerServesAsBefore) {
  struct Case {
    const char* name;
    std::string path;
    bool fail_inotify;
  };
  // The first row fails because there is no folder to watch, with inotify working; the second has
  // a folder but is refused the inotify descriptor.
  const Case cases[] = {
      {"folder absent", dir.path + "/no/such/dev", false},
      {"no inotify instance", dir.path + "/gnss0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds_before = tarvex::test::open_fd_count();
    {
      Device dev(c.path, &loop);
      watch_device_folder(&dev, true);
      // Optional, so only the second row replaces the call. Declared after dev, it is destroyed
      // first, and the real call is back before the handler's destructor runs.
      std::optional<tarvex::test::ScopedCall<int (*)(int)>> fail;
      if (c.fail_inotify) {
        fail.emplace(
            &tarvex::sys::Calls::inotify_init1, +[](int) {
              errno = EMFILE;
              return -1;
            });
      }
      dev.start_open(false, true);
      EXPECT_NE(dev.reopen_timer, nullptr);
      EXPECT_EQ(tarvex::test::open_fd_count(), fds_before);
    }
    EXPECT_EQ(tarvex::test::open_fd_count(), fds_before);
  }
}

TEST_F(DeviceWatchTest, OtherFailures_AndTheWatchTurnedOff_UseTheTimer) {
  Device dev(path, &loop);
  watch_device_folder(&dev, true);
  {
    // The inner scope limits the fault to one try; the next start_open() reaches the real open()
    // and fails because the path is absent.
    tarvex::test::ScopedCall busy(
        &tarvex::sys::Calls::open, +[](const char*, int, mode_t) {
          errno = EBUSY;
          return -1;
        });
    dev.start_open(false, true);
  }
  EXPECT_NE(dev.reopen_timer, nullptr) << "a busy device is not waited for";
  // Removed by hand so that a null reopen_timer after the next try tells about that try and not
  // about this timer.
  loop.timers.del_timer(dev.reopen_timer);
  dev.reopen_timer = nullptr;

  dev.start_open(false, true);
  EXPECT_EQ(dev.reopen_timer, nullptr) << "waiting on the folder";
  // Switching off in mid-wait must arm the timer by itself, as no further start_open() follows.
  watch_device_folder(&dev, false);
  EXPECT_NE(dev.reopen_timer, nullptr) << "turned off: back to the timer";
}

TEST_F(DeviceWatchTest, DestroyedOrOpenedWhileWaiting_LeavesNoDescriptor) {
  const int fds_before = tarvex::test::open_fd_count();
  {
    Device dev(path, &loop);
    watch_device_folder(&dev, true);
    dev.start_open(false, true);
    EXPECT_EQ(tarvex::test::open_fd_count(), fds_before + 1);
  }
  EXPECT_EQ(tarvex::test::open_fd_count(), fds_before);
  {
    // The folder of the pty's slave exists, the name with the suffix does not, so this handler
    // starts out waiting too.
    Device dev(pty.slave_path + "-absent", &loop);
    watch_device_folder(&dev, true);
    dev.start_open(false, true);
    // The loop never runs in this test, so the second open succeeds through the changed path and
    // not through a folder event.
    dev.path = pty.slave_path;
    dev.start_open(false, true);  // an open by the daemon ends the wait
    EXPECT_GE(dev.fd, 0);
    EXPECT_EQ(tarvex::test::open_fd_count(), fds_before + 1) << "only the device";
  }
  EXPECT_EQ(tarvex::test::open_fd_count(), fds_before);
}

TEST(DeviceWatchArgs, NullHandler_IsEinval) {
  errno = 0;
  EXPECT_EQ(watch_device_folder(nullptr, true), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
