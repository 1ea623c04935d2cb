// SPDX-License-Identifier: Apache-2.0
// A line service on the abstract socket "tarvex-line-service": each client
// line "repeat N text" is answered with N lines of text, any other line with
// itself. A client that stops reading costs the daemon at most 64 KiB of
// replies plus one reply: its requests wait until it reads again, while the
// other clients are served as usual; a "repeat" whose reply alone would be
// more than 64 KiB is refused with "ERR too long". SIGTERM and SIGINT stop
// it, SIGHUP is logged and ignored. Try it with
//
//   socat ABSTRACT-CONNECT:tarvex-line-service -
#include <tarvex/tarvex.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr size_t kHighWater = 64 * 1024;  // replies waiting that pause a client
constexpr size_t kLowWater = 16 * 1024;   // ... and resume it

// A line any client can cause is written for the first of a run, then at most
// once a minute with the count of those left out, so that no client floods
// the log (on a device, a small ring shared by every program).
bool line_allowed(unsigned long* skipped) {
  static bool logged = false;
  static time_t last = 0;
  static unsigned long left_out = 0;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (logged && now.tv_sec - last < 60) {
    ++left_out;
    return false;
  }
  logged = true;
  last = now.tv_sec;
  *skipped = left_out;
  left_out = 0;
  return true;
}

class Client : public LineConnection {
 public:
  Client(int fd, Multiplexer* loop) : LineConnection(fd, loop, 4096, 1024, kHighWater, kLowWater) {}

  bool on_request(const uint8_t* line, size_t len) override {
    std::string text(reinterpret_cast<const char*>(line), len);
    long count = 1;
    if (text.rfind("repeat ", 0) == 0) {
      char* rest = nullptr;
      count = std::strtol(text.c_str() + 7, &rest, 10);
      if (count < 0 || count > 10000) count = 1;
      text = rest != nullptr && *rest == ' ' ? rest + 1 : "";
    }
    text += '\n';
    if (static_cast<size_t>(count) * text.size() > kHighWater) {
      static const char kTooLong[] = "ERR too long\n";
      reply(kTooLong, sizeof kTooLong - 1);
      return false;
    }
    // reply() never blocks: what the client does not take yet is queued.
    for (long i = 0; i < count; ++i) reply(text.data(), text.size());
    return false;  // answered at once: no transaction to wait for
  }

  // Called once, already unregistered and closed: the client is done with.
  // EPIPE is a client that hung up, the usual way to leave.
  void on_disconnect(int err) override {
    unsigned long skipped = 0;
    if (err != 0 && err != EPIPE && line_allowed(&skipped)) {
      std::fprintf(stderr, "line_service: client gone: %s (%lu more since the last line)\n",
                   std::strerror(err), skipped);
    }
    delete this;
  }
};

}  // namespace

int main() {
  Multiplexer loop;
  // Signals as loop events, set up before anything else: SIGTERM (init's
  // stop) and SIGINT end the loop, SIGHUP (a reload) has nothing to reload.
  SignalEvents signals(&loop);
  const LogTag log("line_service");
  if (signals.open({SIGTERM, SIGINT, SIGHUP}, [&loop, &log](int signo, pid_t) {
        if (signo == SIGHUP) {
          log.info("SIGHUP: nothing to reload");
          return;
        }
        log.info("signal %d: stopping", signo);
        loop.running = false;
      }) != 0) {
    return 1;
  }
  // Accepts every waiting client of our own user, with no spin when
  // descriptors run out, and hands each to a Client of its own.
  LocalServer server(&loop);
  server.set_factory([&loop](int fd, const ucred&) {
    auto* c = new Client(fd, &loop);
    if (c->start() == 0) return true;
    c->fd = -1;  // left to the server to close
    delete c;
    return false;
  });
  if (server.listen_abstract("tarvex-line-service") != 0) {
    std::perror("line_service: listen");
    return 1;
  }
  loop.run();
  return 0;
}
