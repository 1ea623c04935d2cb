// SPDX-License-Identifier: Apache-2.0
// The folder in which init binds the sockets of the services it starts. The
// library compares a handed-over socket's address with it (get_init_socket).
// The shipped library has it as a constant; the objects tests link
// (TARVEX_SYS_SEAM, as for the system-call seam) have a pointer that a test
// points at a folder of its own, since /dev/socket is init's.
#ifndef TARVEX_INTERNAL_SOCKET_DIR_H
#define TARVEX_INTERNAL_SOCKET_DIR_H

namespace tarvex::internal {

constexpr const char kInitSocketDir[] = "/dev/socket";

#if defined(TARVEX_SYS_SEAM)
/// kInitSocketDir unless a test points it elsewhere, before anything reads it.
extern const char* init_socket_dir;
inline const char* socket_dir() {
  return init_socket_dir;
}
#else
constexpr const char* socket_dir() {
  return kInitSocketDir;
}
#endif

}  // namespace tarvex::internal

#endif  // TARVEX_INTERNAL_SOCKET_DIR_H
