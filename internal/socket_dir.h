// SPDX-License-Identifier: Apache-2.0
// The folder in which init binds the sockets of the services it starts. The
// library compares a handed-over socket's address with it (get_init_socket);
// tests point it at a folder of their own, since /dev/socket is init's.
#ifndef TARVEX_INTERNAL_SOCKET_DIR_H
#define TARVEX_INTERNAL_SOCKET_DIR_H

namespace tarvex::internal {

constexpr const char kInitSocketDir[] = "/dev/socket";

/// kInitSocketDir, except in tests. Read on the caller's thread; only a test
/// changes it, before anything reads it.
extern const char* init_socket_dir;

}  // namespace tarvex::internal

#endif  // TARVEX_INTERNAL_SOCKET_DIR_H
