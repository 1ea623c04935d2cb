// SPDX-License-Identifier: Apache-2.0
#include <tarvex/tty.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"
#include "sys_fault.h"

namespace {

using tarvex::test::LogCapture;
using tarvex::test::Pty;
using tarvex::test::ScopedCall;
using tarvex::test::SocketPair;
using tarvex::test::TempDir;

// The bits set_up_tty changes, spelled out as numbers so that the test does not
// share its constants with the code under test.
constexpr tcflag_t kInputLow15 = 0x7FFF;
constexpr tcflag_t kInputRaw = 0x11;  // IGNBRK | INPCK
// Cleared with a mask, so output bits above the low seven must come through unchanged.
constexpr tcflag_t kOutputCleared = 0x7F;
constexpr tcflag_t kControlCleared = 0x100;  // PARENB
constexpr tcflag_t kControlSet = 0x830;      // CS8 | CLOCAL
constexpr tcflag_t kLocalCleared = 0x834B;
// kVtime and kVmin are indexes into c_cc, not values to store.
constexpr int kVtime = 5;
constexpr int kVmin = 6;

// The struct is zeroed first, so a failing tcgetattr records a test failure and returns zeros
// rather than stack garbage.
termios get(int fd) {
  termios t;
  memset(&t, 0, sizeof t);
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

// Compares everything the program can set through termios.
void expect_same(const termios& want, const termios& got) {
  EXPECT_EQ(got.c_iflag, want.c_iflag) << std::hex << "c_iflag";
  EXPECT_EQ(got.c_oflag, want.c_oflag) << std::hex << "c_oflag";
  EXPECT_EQ(got.c_cflag, want.c_cflag) << std::hex << "c_cflag";
  EXPECT_EQ(got.c_lflag, want.c_lflag) << std::hex << "c_lflag";
  EXPECT_EQ(got.c_line, want.c_line);
  for (int i = 0; i < NCCS; ++i) EXPECT_EQ(got.c_cc[i], want.c_cc[i]) << "c_cc[" << i << "]";
  EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
  EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want));
}

// What set_up_tty must turn `before` into.
termios raw_from(const termios& before) {
  // Starting from a copy means that any field not touched below is expected to survive, including
  // speeds, line discipline and the other control characters.
  termios t = before;
  // Clearing comes before setting, because the raw bits lie inside the cleared range: 0xFFFF
  // becomes 0x8000, then 0x8011.
  t.c_iflag = (t.c_iflag & ~kInputLow15) | kInputRaw;
  t.c_oflag &= ~kOutputCleared;
  // CS8 has both character size bits set, so OR-ing it in gives 8 bits from any earlier size
  // without clearing CSIZE first.
  t.c_cflag = (t.c_cflag & ~kControlCleared) | kControlSet;
  t.c_lflag &= ~kLocalCleared;
  // With both values nonzero, a blocking read returns at 128 bytes or once 0.1 s passes after the
  // latest byte.
  t.c_cc[kVtime] = 1;
  t.c_cc[kVmin] = 128;
  return t;
}

// Gives the pty slave a starting state and returns what the kernel kept.
termios prepare(int fd, bool all_set) {
  termios t = get(fd);
  if (all_set) {
    t.c_iflag = 0xFFFF;  // every low input bit and one above them
    t.c_oflag = OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL | OFDEL | NL1 | CR3 | TAB3 |
                BS1 | VT1 | FF1;
    // This assignment replaces the whole word, including the speed bits Linux keeps there, so the
    // cfset calls must come after it.
    t.c_cflag = CS7 | CSTOPB | CREAD | PARENB | PARODD | HUPCL | CRTSCTS;
    t.c_lflag = ISIG | ICANON | XCASE | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH | TOSTOP | ECHOCTL |
                ECHOPRT | ECHOKE | IEXTEN;
    // Each slot gets its own nonzero value, so a write to the wrong one shows. The two that
    // set_up_tty changes start at 6 and 7, not at 1 and 128.
    for (int i = 0; i < NCCS; ++i) t.c_cc[i] = static_cast<cc_t>(i + 1);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
  } else {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_cflag = CS5 | CREAD;
    t.c_lflag = 0;
    for (int i = 0; i < NCCS; ++i) t.c_cc[i] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
  }
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  // tcsetattr succeeds if even one of the changes could be made, so the state is read back instead
  // of returning t.
  return get(fd);
}

int g_tcsetattr_calls = 0;

int counting_tcsetattr(int fd, int action, const termios* t) {
  ++g_tcsetattr_calls;
  return ::tcsetattr(fd, action, t);
}

TEST(SetUpTtyTest, ChangesExactlyTheRawModeBitsAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    bool all_set;
  };
  // The full start proves that bits get cleared, the empty one that bits get set; either alone
  // would miss half of the changes.
  for (const Case& c : {Case{"every flag set, 9600 baud, 7 bits, two stop bits", true},
                        Case{"every flag clear, 115200 baud, 5 bits", false}}) {
    SCOPED_TRACE(c.name);
    Pty pty;
    termios before = prepare(pty.slave, c.all_set);
    LogCapture log;
    ASSERT_EQ(set_up_tty(pty.slave), 0);
    termios after = get(pty.slave);
    expect_same(raw_from(before), after);
    // The pieces the daemon relies on, spelled out.
    EXPECT_EQ(after.c_iflag & kInputLow15, kInputRaw);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u) << "software flow control stays on";
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (CSTOPB | CRTSCTS), before.c_cflag & (CSTOPB | CRTSCTS));
    EXPECT_EQ(after.c_lflag & ICANON, 0u);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(SetUpTtyTest, CalledTwice_LeavesTheSameSettingsAsOnce) {
  Pty pty;
  prepare(pty.slave, true);
  ASSERT_EQ(set_up_tty(pty.slave), 0);
  termios once = get(pty.slave);
  ASSERT_EQ(set_up_tty(pty.slave), 0);
  expect_same(once, get(pty.slave));
}

TEST(SetUpTtyTest, RawModePassesBytesUnchangedBothWays) {
  Pty pty;
  ASSERT_EQ(set_up_tty(pty.slave), 0);
  // Input: no CR translation, no line editing, no signal characters.
  const char in[] = "a\rb\x7f\x03\n";
  // The size minus one leaves out the terminating NUL, so six bytes are sent.
  ASSERT_EQ(write(pty.master, in, sizeof in - 1), static_cast<ssize_t>(sizeof in - 1));
  std::string got;
  // Input may arrive in pieces, so reads are gathered until all six bytes are in. If wait_for
  // returns 0 the loop ends, and the comparison fails on a short string.
  while (got.size() < sizeof in - 1 && tarvex::test::wait_for(pty.slave, POLLIN) != 0) {
    char buf[64];
    ssize_t n = read(pty.slave, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, std::string(in, sizeof in - 1));
  // Output: no newline expansion, nothing echoed back to the master.
  ASSERT_EQ(write(pty.slave, "x\ny", 3), 3);
  std::string out;
  // Anything echoed from the input would be queued ahead of this output and spoil the comparison,
  // so this also checks that echo is off.
  while (out.size() < 3 && tarvex::test::wait_for(pty.master, POLLIN) != 0) {
    char buf[64];
    ssize_t n = read(pty.master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(out, "x\ny");
}

TEST(SetTtyTimeoutTest, StoresTheLowBytesOfVminAndVtimeAndNothingElse) {
  struct Case {
    int vmin;
    int vtime;
    int want_vmin;
    int want_vtime;
  };
  // Values are cut to one byte: 300 is 256 + 44 and stores 44, 256 stores 0, -1 stores 255 and
  // 0x1234 stores 0x34.
  const Case cases[] = {
      {0, 0, 0, 0},      {1, 10, 1, 10},          {255, 255, 255, 255},
      {256, 300, 0, 44}, {-1, 0x1234, 255, 0x34},
  };
  Pty pty;
  prepare(pty.slave, true);
  for (const Case& c : cases) {
    SCOPED_TRACE("vmin " + std::to_string(c.vmin) + " vtime " + std::to_string(c.vtime));
    // The pty is shared by all cases, so the expected state builds on what the previous case left.
    termios before = get(pty.slave);
    ASSERT_EQ(set_tty_timeout(pty.slave, c.vmin, c.vtime), 0);
    termios want = before;
    want.c_cc[kVmin] = static_cast<cc_t>(c.want_vmin);
    want.c_cc[kVtime] = static_cast<cc_t>(c.want_vtime);
    expect_same(want, get(pty.slave));
  }
}

TEST(SetTtyTimeoutTest, SetUpTtyOverridesAnEarlierTimeoutAndALaterOneOverridesItAgain) {
  Pty pty;
  ASSERT_EQ(set_tty_timeout(pty.slave, 7, 9), 0);
  ASSERT_EQ(set_up_tty(pty.slave), 0);
  termios raw = get(pty.slave);
  EXPECT_EQ(raw.c_cc[kVmin], 128);
  EXPECT_EQ(raw.c_cc[kVtime], 1);

  ASSERT_EQ(set_tty_timeout(pty.slave, 0, 20), 0);
  // Only the two timeout slots may differ from the raw state; the raw mode flags must stay.
  termios want = raw;
  want.c_cc[kVmin] = 0;
  want.c_cc[kVtime] = 20;
  expect_same(want, get(pty.slave));
}

TEST(TtyTest, NotATerminal_BothFailAtTcgetattrAndWriteNothing) {
  TempDir dir;
  std::string path = dir.file("regular");
  int file = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  SocketPair pair;
  struct Case {
    const char* name;
    int fd;
    int err;
  };
  const Case cases[] = {
      {"regular file", file, ENOTTY},
      {"socket", pair.a, ENOTTY},
      {"closed descriptor", 1000, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_tcsetattr_calls = 0;
    ScopedCall count(&tarvex::sys::Calls::tcsetattr, &counting_tcsetattr);
    // Cleared before each call, so that a leftover value cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(set_up_tty(c.fd), -1);
    EXPECT_EQ(errno, c.err);
    errno = 0;
    EXPECT_EQ(set_tty_timeout(c.fd, 1, 1), -1);
    EXPECT_EQ(errno, c.err);
    // tcsetattr would fail with the same errno on these descriptors, so only the count shows that
    // neither function got as far as calling it.
    EXPECT_EQ(g_tcsetattr_calls, 0);
  }
  close(file);
}

TEST(TtyTest, FailingTcsetattr_IsReturnedAsMinusOneWithItsErrno) {
  Pty pty;
  termios before = get(pty.slave);
  // The unary plus turns the captureless lambda into a plain function pointer.
  ScopedCall fail(
      &tarvex::sys::Calls::tcsetattr, +[](int, int, const termios*) -> int {
        errno = EIO;
        return -1;
      });
  errno = 0;
  EXPECT_EQ(set_up_tty(pty.slave), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  EXPECT_EQ(set_tty_timeout(pty.slave, 1, 1), -1);
  EXPECT_EQ(errno, EIO);
  // The replacement never touches the terminal, so a difference here would mean the settings were
  // changed some other way.
  expect_same(before, get(pty.slave));
}

TEST(TtyTest, AppliesTheSettingsAtOnce) {
  Pty pty;
  // TCSANOW is 0 on Linux, so the start value must be something else for an unrecorded call to
  // show.
  int action = -1;
  // A lambda used as a function pointer cannot capture a local, but it can reach a static, which
  // is pointed at action here.
  static int* seen = nullptr;
  seen = &action;
  ScopedCall record(
      &tarvex::sys::Calls::tcsetattr, +[](int fd, int act, const termios* t) {
        *seen = act;
        return ::tcsetattr(fd, act, t);
      });
  ASSERT_EQ(set_up_tty(pty.slave), 0);
  EXPECT_EQ(action, TCSANOW);
  // Reset so that the second check cannot pass on the value recorded by the first call.
  action = -1;
  ASSERT_EQ(set_tty_timeout(pty.slave, 1, 1), 0);
  EXPECT_EQ(action, TCSANOW);
}

}  // namespace
