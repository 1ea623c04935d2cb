// SPDX-License-Identifier: Apache-2.0
// The scripted session of the demo: a few clients talk to the bridge the way
// real ones would, and every reply is checked.
#ifndef SERIAL_BRIDGE_DEMO_SCRIPT_H
#define SERIAL_BRIDGE_DEMO_SCRIPT_H

#include <string>

namespace serial_bridge {

/// What the session found, sent to the daemon for its summary line.
struct ScriptResult {
  unsigned int checks = 0;          // replies expected
  unsigned int passed = 0;          // replies that came and were right
  unsigned int refusal_tested = 0;  // 1 when a client of another user was tried
};

/// Runs the session in the calling process (a child of the daemon): waits for
/// one byte on `ready_fd`, talks to the bridge on the abstract socket
/// `socket_name` (whose reply timeout is `timeout_ms`) and writes a
/// ScriptResult to `result_fd`. Returns the exit status: 0 when every reply
/// was right.
int run_demo_script(const std::string& socket_name, unsigned int timeout_ms, int ready_fd,
                    int result_fd);

}  // namespace serial_bridge

#endif  // SERIAL_BRIDGE_DEMO_SCRIPT_H
