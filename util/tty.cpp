// SPDX-License-Identifier: Apache-2.0
#include <tarvex/tty.h>

#include <string.h>
#include <termios.h>

#include "internal/sys_calls.h"

namespace {

// The bits changed by set_up_tty, as the Linux generic terminal definitions
// number them. Everything outside these masks keeps the value read back.
constexpr tcflag_t kInputLowBits = 0x7FFF;  // IGNBRK .. IUTF8
constexpr tcflag_t kInputRawBits = IGNBRK | INPCK;
constexpr tcflag_t kOutputCleared = OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL;
constexpr tcflag_t kLocalCleared = ISIG | ICANON | ECHO | ECHONL | TOSTOP | ECHOCTL | IEXTEN;
constexpr cc_t kRawVmin = 128;
constexpr cc_t kRawVtime = 1;

}  // namespace

int set_up_tty(int fd) {
  termios tio;
  memset(&tio, 0, sizeof tio);
  if (tarvex::sys::calls.tcgetattr(fd, &tio) == -1) return -1;

  tio.c_iflag = (tio.c_iflag & ~kInputLowBits) | kInputRawBits;
  tio.c_oflag &= ~kOutputCleared;
  tio.c_cflag = (tio.c_cflag & ~PARENB) | CS8 | CLOCAL;
  tio.c_lflag &= ~kLocalCleared;
  tio.c_cc[VTIME] = kRawVtime;
  tio.c_cc[VMIN] = kRawVmin;

  return tarvex::sys::calls.tcsetattr(fd, TCSANOW, &tio);
}

int set_tty_timeout(int fd, int vmin, int vtime) {
  termios tio;
  memset(&tio, 0, sizeof tio);
  if (tarvex::sys::calls.tcgetattr(fd, &tio) == -1) return -1;

  tio.c_cc[VMIN] = static_cast<cc_t>(vmin & 0xFF);
  tio.c_cc[VTIME] = static_cast<cc_t>(vtime & 0xFF);

  return tarvex::sys::calls.tcsetattr(fd, TCSANOW, &tio);
}
