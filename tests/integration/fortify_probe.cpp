// SPDX-License-Identifier: Apache-2.0
// Calls whose buffer sizes the compiler knows but whose counts it does not:
// with _FORTIFY_SOURCE, glibc turns such direct calls into its checked
// functions (__read_chk, __poll_chk) where the compiler supports it. Built
// three times: as direct calls (TARVEX_PROBE_DIRECT), through the shipped
// form of the system-call seam, and through the tests' table of pointers
// (TARVEX_SYS_SEAM). Compiled, not run: check_fortified.sh reads the objects.
#include "internal/sys_calls.h"

#if defined(TARVEX_PROBE_DIRECT)
#define PROBE_CALL(name) ::name
#else
#define PROBE_CALL(name) tarvex::sys::calls.name
#endif

ssize_t probe_read(int fd, size_t count) {
  char buf[8];
  return PROBE_CALL(read)(fd, buf, count);
}

int probe_poll(nfds_t count) {
  pollfd fds[2] = {};
  return PROBE_CALL(poll)(fds, count, 0);
}
