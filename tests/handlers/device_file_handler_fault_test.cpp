// SPDX-License-Identifier: Apache-2.0
// DeviceFileHandler when the terminal cannot be put into raw mode: the failure
// is ignored, so the open still succeeds, is logged, registers, notifies, and
// input is read as usual; the terminal keeps its settings.
#include <tarvex/device_file_handler.h>
#include <tarvex/multiplexer.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fds.h"
#include "log_capture.h"
#include "sys_fault.h"

namespace {

using tarvex::test::LogCapture;
using tarvex::test::open_fd_count;
using tarvex::test::Pty;
using tarvex::test::ScopedCall;

class Device : public DeviceFileHandler {
 public:
  Device(const std::string& path, Multiplexer* mux) : DeviceFileHandler(path, 64, mux, true) {}
  int process_data(DataBuffer& buf) override {
    got.append(reinterpret_cast<const char*>(buf.data + buf.offset), buf.length);
    buf.offset = 0;
    buf.length = 0;
    return 0;
  }
  static void opened(DeviceFileHandler*, void* count) { ++*static_cast<int*>(count); }
  std::string got;
};

int fail_tcgetattr(int, termios*) {
  errno = EIO;
  return -1;
}
int fail_tcsetattr(int, int, const termios*) {
  errno = EPERM;
  return -1;
}

TEST(DeviceFileHandlerFaultTest, TerminalSetUpFailing_IsIgnoredAndTheOpenedDeviceWorks) {
  for (bool get_fails : {true, false}) {
    SCOPED_TRACE(get_fails ? "tcgetattr fails" : "tcsetattr fails");
    Pty pty;  // the test keeps a slave open to read the settings back
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    Multiplexer mux;
    const int fds = open_fd_count();
    LogCapture log;
    int notified = 0;
    {
      Device dev(pty.slave_path, &mux);
      dev.register_open_notify(Device::opened, &notified);
      {
        ScopedCall get(&tarvex::sys::Calls::tcgetattr,
                       get_fails ? &fail_tcgetattr : tarvex::sys::kRealCalls.tcgetattr);
        ScopedCall set(&tarvex::sys::Calls::tcsetattr,
                       get_fails ? tarvex::sys::kRealCalls.tcsetattr : &fail_tcsetattr);
        EXPECT_EQ(dev.start_open(false, true), 0);
      }
      ASSERT_GE(dev.fd, 0);
      EXPECT_EQ(log.texts(),
                (std::vector<std::string>{"start_open: open " + pty.slave_path + " success\n"}));
      EXPECT_EQ(notified, 1);
      EXPECT_EQ(dev.reopen_timer, nullptr);
      size_t i = mux.find_handler(&dev);
      ASSERT_LT(i, mux.entries.size());
      EXPECT_EQ(mux.entries[i].events, POLLIN);

      // Still in the terminal's old (canonical) mode: a line arrives whole.
      termios after{};
      ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
      EXPECT_EQ(after.c_lflag, before.c_lflag);
      EXPECT_EQ(after.c_iflag, before.c_iflag);
      ASSERT_EQ(::write(pty.master, "ok\n", 3), 3);
      ASSERT_NE(tarvex::test::wait_for(dev.fd, POLLIN) & POLLIN, 0);
      dev.process(POLLIN);
      EXPECT_EQ(dev.got, "ok\n");
    }
    EXPECT_EQ(open_fd_count(), fds);
  }
}

}  // namespace
