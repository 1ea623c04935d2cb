// SPDX-License-Identifier: Apache-2.0
// Stand-ins for clock_gettime, for the system-call seam
// (ScopedCall(&sys::Calls::clock_gettime, &failing_clock)).
#ifndef TARVEX_TESTS_CLOCKS_H
#define TARVEX_TESTS_CLOCKS_H

#include <errno.h>
#include <time.h>

namespace tarvex::test {

/// A clock that cannot be read: -1 with EINVAL.
inline int failing_clock(clockid_t, timespec*) {
  errno = EINVAL;
  return -1;
}

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_CLOCKS_H
