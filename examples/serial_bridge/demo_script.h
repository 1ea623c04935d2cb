// SPDX-License-Identifier: Apache-2.0
// The demo harness: a scripted session of clients run against the bridge,
// every reply checked, and the verdict.
#ifndef SERIAL_BRIDGE_DEMO_SCRIPT_H
#define SERIAL_BRIDGE_DEMO_SCRIPT_H

#include <sys/types.h>

#include <string>

namespace serial_bridge {

struct BridgeStats;

/// What the session found, sent from the child to the daemon.
struct ScriptResult {
  unsigned int checks = 0;          // replies expected
  unsigned int passed = 0;          // replies that came and were right
  unsigned int refusal_tested = 0;  // 1 when a client of another user was tried
};

/// The demo's side inside the daemon. The scripted clients run in a child
/// process, forked before the daemon makes any thread; the child waits until
/// the bridge listens, talks to it like real clients would, checks every
/// reply and sends its findings back; the daemon then prints one summary line
/// and its verdict. Owner thread only.
class DemoHarness {
 public:
  DemoHarness() = default;
  /// Closes the pipes. Does not wait for the child: finish() does.
  ~DemoHarness();
  DemoHarness(const DemoHarness&) = delete;
  DemoHarness& operator=(const DemoHarness&) = delete;

  /// Forks the session against the abstract socket `socket_name` (whose reply
  /// timeout is `timeout_ms`). Call before any thread exists. 0, or -1 with a
  /// message on standard error.
  int fork_session(const std::string& socket_name, unsigned int timeout_ms);
  /// Lets the session begin once the bridge listens; with `up` false, tells
  /// it the daemon did not come up. False when the child cannot be told.
  bool release(bool up);
  /// Reaps the child if it has ended, without waiting (call on SIGCHLD).
  /// True once the session is over.
  bool reap();
  /// Waits for the session to end; `stop` first asks a running one to end
  /// (SIGTERM).
  void finish(bool stop);
  bool ended() const { return ended_; }

  /// Prints the summary line: every reply right, and the bridge and the
  /// device saw exactly the events the session provokes. True for PASS.
  bool summarize(const BridgeStats& stats, unsigned int drops, unsigned int comebacks) const;

 private:
  void child_ended(int status);

  pid_t child_ = -1;       // the session, until reaped
  int child_status_ = -1;  // its exit status once it ended
  int ready_fd_ = -1;      // write end: one byte starts the session
  int result_fd_ = -1;     // read end: the ScriptResult
  ScriptResult result_;
  bool ended_ = false;
};

}  // namespace serial_bridge

#endif  // SERIAL_BRIDGE_DEMO_SCRIPT_H
