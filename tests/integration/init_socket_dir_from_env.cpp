// SPDX-License-Identifier: Apache-2.0
// Linked into the test build of the demo daemon only: init's socket folder,
// /dev/socket on a device, is the one the test names in
// TARVEX_TEST_INIT_SOCKET_DIR, so that the daemon takes a socket the test
// bound there as it takes init's. The shipped daemon and library have no
// such setting.
#include <stdlib.h>

#include "internal/socket_dir.h"

namespace {

struct InitSocketDirFromEnv {
  InitSocketDirFromEnv() {
    const char* dir = getenv("TARVEX_TEST_INIT_SOCKET_DIR");
    if (dir != nullptr) tarvex::internal::init_socket_dir = dir;
  }
} const init_socket_dir_from_env;

}  // namespace
