// SPDX-License-Identifier: Apache-2.0
#include "demo_script.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tarvex/hex.h>
#include <tarvex/local_socket.h>

#include "bridge.h"

namespace serial_bridge {

namespace {

// How long a client waits for one reply before calling it missing, beyond the
// bridge's own timeout: only a broken bridge reaches it.
constexpr int kReplyGraceMs = 4000;
constexpr uid_t kOtherUser = 65534;  // nobody
// How long the slow client reads nothing, and the most another client may wait
// for a reply meanwhile (one request of the slow client ahead of it, with
// room for a loaded machine).
constexpr int kSlowPauseMs = 1500;
constexpr long kOthersMaxMs = 500;
constexpr int kOthersPaceMs = 300;  // between the other client's requests meanwhile

// One whole line to standard output, so that it does not tear against the
// daemon's log lines on the same terminal.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  char line[1024];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
  line[len++] = '\n';
  size_t off = 0;
  while (off < len) {
    ssize_t w = write(STDOUT_FILENO, line + off, len - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

std::string shorten(const std::string& s) {
  return s.size() <= 48 ? s : s.substr(0, 20) + "...(" + std::to_string(s.size()) + " bytes)";
}

class Session;

class Client {
 public:
  Client(Session* session, const char* name) : session_(session), name_(name) {}
  ~Client() { hang_up(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect(const std::string& socket_name) {
    fd_ = connect_local_abstract_socket(socket_name.c_str(), SOCK_STREAM | SOCK_CLOEXEC);
    if (fd_ < 0) say("%s: cannot connect: %s", name_, strerror(errno));
    return fd_ >= 0;
  }

  /// Sends the lines in one write, so that the bridge receives them together.
  void send(const std::vector<std::string>& lines, const char* note = nullptr) {
    std::string data;
    for (const std::string& l : lines) {
      say("%s> %s%s%s", name_, shorten(l).c_str(), note ? "    " : "", note ? note : "");
      data += l + "\n";
    }
    size_t off = 0;
    while (fd_ >= 0 && off < data.size()) {
      ssize_t w = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  void send(const std::string& line, const char* note = nullptr) {
    send(std::vector<std::string>{line}, note);
  }

  /// Sends bytes as they are, without a log line.
  void send_raw(const std::string& data) {
    size_t off = 0;
    while (fd_ >= 0 && off < data.size()) {
      ssize_t w = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }

  /// 1: a line; 0: the bridge closed the connection; -1: nothing in time.
  int read_line(std::string& line);

  /// Reads one reply line and compares it.
  void expect(const std::string& want);

  /// Reads a DUMP reply up to its empty line and checks that it lists the
  /// clients, the device and the timers. True when it does.
  bool expect_dump();

  /// Waits for the bridge to close the connection without a reply.
  bool closed_by_peer() {
    std::string line;
    return read_line(line) == 0;
  }

  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  Session* session_;
  const char* name_;
  int fd_ = -1;
  std::string in_;
};

class Session {
 public:
  Session(const std::string& socket_name, unsigned int timeout_ms)
      : socket_name_(socket_name), reply_wait_ms_(static_cast<long>(timeout_ms) + kReplyGraceMs) {}

  void check(bool ok) {
    result.checks++;
    if (ok) result.passed++;
  }
  void step(const char* what) { say("--- %s", what); }
  const std::string& socket_name() const { return socket_name_; }
  long reply_wait_ms() const { return reply_wait_ms_; }

  ScriptResult result;

 private:
  std::string socket_name_;
  long reply_wait_ms_;
};

int Client::read_line(std::string& line) {
  long deadline = now_ms() + session_->reply_wait_ms();
  for (;;) {
    size_t nl = in_.find('\n');
    if (nl != std::string::npos) {
      line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      return 1;
    }
    long left = deadline - now_ms();
    if (left <= 0 || fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char buf[512];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // end of stream, or reset by the bridge
    in_.append(buf, static_cast<size_t>(n));
  }
}

void Client::expect(const std::string& want) {
  std::string got;
  int r = read_line(got);
  bool ok = r == 1 && got == want;
  if (r == 1) {
    say("%s< %-44s %s%s", name_, shorten(got).c_str(), ok ? "ok" : "WRONG, expected ",
        ok ? "" : want.c_str());
  } else {
    say("%s< %-44s MISSING, expected %s", name_,
        r == 0 ? "(connection closed)" : "(no reply in time)", want.c_str());
  }
  session_->check(ok);
}

bool Client::expect_dump() {
  unsigned int clients = 0;
  unsigned int devices = 0;
  unsigned int timers = 0;
  unsigned int lines = 0;
  bool ended = false;
  std::string line;
  while (read_line(line) == 1) {
    if (line.empty()) {
      ended = true;
      break;
    }
    ++lines;
    say("%s< %s", name_, line.c_str());
    if (line.rfind("handler ", 0) == 0 &&
        line.find(" class=serial_bridge::ClientHandler ") != std::string::npos) {
      ++clients;
    }
    if (line.rfind("handler ", 0) == 0 && line.find(" path=") != std::string::npos) ++devices;
    if (line.rfind("timer ", 0) == 0) ++timers;
  }
  bool ok = ended && clients >= 3 && devices == 1 && timers >= 1;
  say("%s< (%u lines: %u clients, %u device, %u timers) %s", name_, lines, clients, devices, timers,
      ok ? "ok" : "WRONG, expected 3 clients, the device and its timers");
  return ok;
}

// A client of another user: connects as `kOtherUser` in a process of its own
// and must be closed by the bridge without an answer. Needs root to change
// user; returns -1 when it cannot be tried.
int try_refused_client(const std::string& socket_name, unsigned int timeout_ms) {
  if (geteuid() != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      _exit(2);
    }
    Session session(socket_name, timeout_ms);
    Client r(&session, "R");
    if (!r.connect(socket_name)) _exit(3);
    r.send("PING", "(as uid 65534, not allowed)");
    bool closed = r.closed_by_peer();
    say("R< %-44s %s", closed ? "(closed by the bridge, no reply)" : "(still open)",
        closed ? "ok" : "WRONG, expected the bridge to close it");
    _exit(closed ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The session itself, in the child: waits for one byte on `ready_fd`, runs
// the clients and writes a ScriptResult to `result_fd`. Returns the child's
// exit status: 0 when every reply was right.
int run_session(const std::string& socket_name, unsigned int timeout_ms, int ready_fd,
                int result_fd) {
  char ready = 0;
  ssize_t got;
  do {
    got = read(ready_fd, &ready, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) return 2;  // the daemon did not come up

  Session s(socket_name, timeout_ms);
  Client a(&s, "A");
  Client b(&s, "B");
  Client c(&s, "C");

  s.step("client A asks one thing at a time");
  if (!a.connect(socket_name)) return 2;
  a.send("PING");
  a.expect("OK PONG");
  a.send("VERSION");
  a.expect("OK SIM-1 1.0");

  s.step("client B sends three requests in one write");
  if (!b.connect(socket_name)) return 2;
  b.send({"ECHO hello world", "ADD 2 40", "HEX tarvex"}, "(pipelined)");
  b.expect("OK hello world");
  b.expect("OK 42");
  b.expect("OK 746172766578");

  s.step("three clients at once: each gets its own reply");
  if (!c.connect(socket_name)) return 2;
  a.send("ADD 4294967295 1");
  c.send("ECHO from C");
  b.send("PING");
  a.expect("OK 4294967296");
  c.expect("OK from C");
  b.expect("OK PONG");

  s.step("DUMP: the loop's state, one line per object, then an empty line");
  a.send("DUMP");
  s.check(a.expect_dump());

  s.step("a long reply, errors from the device and from the bridge");
  std::string hex;
  for (int i = 0; i < 200; ++i) hex += "78";
  a.send("HEX " + std::string(200, 'x'));
  a.expect("OK " + hex);
  a.send("FROB");
  a.expect("ERR unknown command");
  a.send("ADD 4294967296 1");
  a.expect("ERR bad number");
  a.send("ECHO " + std::string(300, 'x'));
  a.expect("ERR line too long");

  s.step("a reply that comes too late: timeout, and the late reply is dropped");
  // Half a second past the bridge's timeout: late enough to be sure, early
  // enough that the next request is still answered in time.
  a.send("SLOW " + std::to_string(timeout_ms + 500));
  a.expect("ERR timeout");
  a.send("PING");
  a.expect("OK PONG");

  s.step("a client that hangs up while its request is on the device");
  {
    Client d(&s, "D");
    if (!d.connect(socket_name)) return 2;
    d.send("SLOW 200", "(then hangs up at once)");
  }
  a.send("PING");
  a.expect("OK PONG");

  s.step("the device drops out and comes back; waiting requests are served");
  b.send("DROP 400");
  b.expect("ERR device hung up");
  b.send("PING");
  c.send("ECHO after the outage");
  b.expect("OK PONG");
  c.expect("OK after the outage");

  s.step("a client that stops reading: its replies wait for it, the others go on");
  {
    constexpr int kSlowRequests = 60;
    Client slow(&s, "S");
    if (!slow.connect(socket_name)) return 2;
    // Each request a different 250-byte text, so that a reply out of order or
    // torn shows; each reply is 500 hex digits.
    std::vector<std::string> texts;
    std::string burst;
    for (int i = 0; i < kSlowRequests; ++i) {
      std::string t = "reply " + std::to_string(i) + " ";
      t.resize(250, static_cast<char>('a' + i % 26));
      texts.push_back(t);
      burst += "HEX " + t + "\n";
    }
    say("S> %d x HEX <250 bytes>, in one write; then S reads nothing for %d ms", kSlowRequests,
        kSlowPauseMs);
    slow.send_raw(burst);
    long pause_end = now_ms() + kSlowPauseMs;
    long worst = 0;
    while (now_ms() < pause_end) {
      long t0 = now_ms();
      a.send("PING");
      a.expect("OK PONG");
      worst = std::max(worst, now_ms() - t0);
      poll(nullptr, 0, kOthersPaceMs);
    }
    bool quick = worst <= kOthersMaxMs;
    say("A: slowest reply %ld ms while S does not read: %s", worst,
        quick ? "ok" : "WRONG, held up");
    s.check(quick);
    int right = 0;
    for (int i = 0; i < kSlowRequests; ++i) {
      std::string got;
      if (slow.read_line(got) != 1) break;
      std::string hex(texts[static_cast<size_t>(i)].size() * 2, '\0');
      data2HexString(reinterpret_cast<unsigned char*>(&hex[0]),
                     reinterpret_cast<const unsigned char*>(texts[static_cast<size_t>(i)].data()),
                     texts[static_cast<size_t>(i)].size());
      if (got != "OK " + hex) break;
      ++right;
    }
    say("S< %d of %d replies, whole and in order: %s", right, kSlowRequests,
        right == kSlowRequests ? "ok" : "WRONG");
    s.check(right == kSlowRequests);
  }

  s.step("a client of another user is refused");
  int refused = try_refused_client(socket_name, timeout_ms);
  if (refused < 0) {
    say("R: skipped (changing user needs root)");
  } else {
    s.result.refusal_tested = 1;
    s.check(refused == 0);
  }

  s.step("clients leave");
  a.hang_up();
  b.hang_up();
  c.hang_up();

  ssize_t w = write(result_fd, &s.result, sizeof s.result);
  if (w != static_cast<ssize_t>(sizeof s.result)) return 2;
  return s.result.passed == s.result.checks ? 0 : 1;
}

std::string plural(unsigned int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

DemoHarness::~DemoHarness() {
  if (ready_fd_ >= 0) close(ready_fd_);
  if (result_fd_ >= 0) close(result_fd_);
}

int DemoHarness::fork_session(const std::string& socket_name, unsigned int timeout_ms) {
  int ready[2] = {-1, -1};
  int result[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) != 0) {
    perror("pipe2");
    return -1;
  }
  if (pipe2(result, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("pipe2");
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  fflush(stdout);
  child_ = fork();
  if (child_ < 0) {
    perror("fork");
    for (int fd : {ready[0], ready[1], result[0], result[1]}) close(fd);
    return -1;
  }
  if (child_ == 0) {
    close(ready[1]);
    close(result[0]);
    _exit(run_session(socket_name, timeout_ms, ready[0], result[1]));
  }
  close(ready[0]);
  close(result[1]);
  ready_fd_ = ready[1];
  result_fd_ = result[0];
  return 0;
}

bool DemoHarness::release(bool up) {
  bool told = true;
  if (up) {
    char go = 1;
    told = write(ready_fd_, &go, 1) == 1;
  }
  // Closing without a byte is what tells the child the daemon did not come up.
  close(ready_fd_);
  ready_fd_ = -1;
  return told;
}

bool DemoHarness::reap() {
  int status = 0;
  if (child_ > 0 && waitpid(child_, &status, WNOHANG) == child_) child_ended(status);
  return ended_;
}

void DemoHarness::finish(bool stop) {
  if (child_ <= 0) return;
  if (stop) kill(child_, SIGTERM);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == child_) child_ended(status);
}

void DemoHarness::child_ended(int status) {
  child_ = -1;
  child_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ssize_t n = read(result_fd_, &result_, sizeof result_);
  if (n != static_cast<ssize_t>(sizeof result_)) result_ = ScriptResult();
  ended_ = true;
}

bool DemoHarness::summarize(const BridgeStats& st, unsigned int drops,
                            unsigned int comebacks) const {
  const ScriptResult& r = result_;
  std::string why;
  auto want = [&why](const char* what, unsigned int expected, unsigned int seen) {
    if (expected != seen) {
      why += std::string(why.empty() ? "" : ", ") + what + " " + std::to_string(seen) +
             " (expected " + std::to_string(expected) + ")";
    }
  };
  if (child_status_ != 0) why = "scripted session exited with " + std::to_string(child_status_);
  if (r.checks == 0 || r.passed != r.checks) {
    why += std::string(why.empty() ? "" : ", ") + "wrong or missing replies";
  }
  want("timeouts", 1, st.timeouts);
  want("stale replies", 1, st.stale);
  want("hang-ups", 1, st.hangups);
  want("device opens", 2, st.opens);
  want("refused clients", r.refusal_tested ? 1 : 0, st.refused);
  want("line drops", 1, drops);
  want("line comebacks", 1, comebacks);
  bool ok = why.empty();
  printf(
      "summary: %u/%u replies right; %s, %s, %s, %s answered by the device, %s, %s dropped, "
      "%s, %s: %s%s%s\n",
      r.passed, r.checks, plural(st.clients, "client", "clients").c_str(),
      plural(st.refused, "refused", "refused").c_str(),
      plural(st.requests, "request", "requests").c_str(), std::to_string(st.replies).c_str(),
      plural(st.timeouts, "timeout", "timeouts").c_str(),
      plural(st.stale, "late reply", "late replies").c_str(),
      plural(st.hangups, "hang-up", "hang-ups").c_str(),
      plural(st.opens > 0 ? st.opens - 1 : 0, "reopen", "reopens").c_str(), ok ? "PASS" : "FAIL (",
      why.c_str(), ok ? "" : ")");
  fflush(stdout);
  return ok;
}

}  // namespace serial_bridge
