// SPDX-License-Identifier: Apache-2.0
// Calls through the system-call seam whose buffer sizes the compiler knows
// but whose counts it does not: with _FORTIFY_SOURCE the shipped form of the
// seam must reach glibc's checked functions (__read_chk, __poll_chk), as a
// direct call would. Compiled, not run: check_fortified.sh reads the object.
#include "internal/sys_calls.h"

ssize_t probe_read(int fd, size_t count) {
  char buf[8];
  return tarvex::sys::calls.read(fd, buf, count);
}

int probe_poll(nfds_t count) {
  pollfd fds[2] = {};
  return tarvex::sys::calls.poll(fds, count, 0);
}
