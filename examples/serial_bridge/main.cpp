// SPDX-License-Identifier: Apache-2.0
// serial_bridge: a daemon that shares one serial device among local clients.
//
//   serial_bridge [--device PATH] [--socket NAME] [--allow-uid UID]...
//                 [--timeout MS] [--rate-period MS] [--reply-delay MS]
//                 [--demo] [--serve]
//
// Without --device it simulates a device on a pseudo-terminal. --demo runs a
// scripted session of clients against it and exits with its verdict; with
// --serve as well the daemon goes on serving afterwards. Without --demo it
// serves until SIGINT or SIGTERM. SIGUSR1 makes the simulated device drop its
// line for a second. Try it by hand with
//   socat - ABSTRACT-CONNECT:<name>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <tarvex/tarvex.h>

#include "bridge.h"
#include "demo_script.h"
#include "log.h"
#include "sim_device.h"

namespace {

using serial_bridge::BridgeConfig;
using serial_bridge::BridgeStats;
using serial_bridge::ScriptResult;
using serial_bridge::SerialBridge;
using serial_bridge::SimulatedDevice;

struct Options {
  BridgeConfig bridge;
  unsigned int reply_delay_ms = 20;
  bool rate_period_given = false;
  bool timeout_given = false;
  bool demo = false;
  bool serve = false;
};

void usage(const char* argv0) {
  fprintf(stderr,
          "usage: %s [--device PATH] [--socket NAME] [--allow-uid UID]... [--timeout MS]\n"
          "          [--rate-period MS] [--reply-delay MS] [--demo] [--serve]\n",
          argv0);
}

bool parse_uint(const char* s, unsigned int& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<unsigned int>(v);
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  static const option kLong[] = {
      {"device", required_argument, nullptr, 'd'},
      {"socket", required_argument, nullptr, 's'},
      {"allow-uid", required_argument, nullptr, 'u'},
      {"timeout", required_argument, nullptr, 't'},
      {"rate-period", required_argument, nullptr, 'r'},
      {"reply-delay", required_argument, nullptr, 'l'},
      {"demo", no_argument, nullptr, 'D'},
      {"serve", no_argument, nullptr, 'S'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int opt;
  unsigned int v = 0;
  while ((opt = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (opt) {
      case 'd':
        o.bridge.device_path = optarg;
        break;
      case 's':
        o.bridge.socket_name = optarg;
        break;
      case 'u':
        if (!parse_uint(optarg, v)) return false;
        o.bridge.allowed_uids.push_back(static_cast<uid_t>(v));
        break;
      case 't':
        if (!parse_uint(optarg, o.bridge.reply_timeout_ms) || o.bridge.reply_timeout_ms == 0) {
          return false;
        }
        o.timeout_given = true;
        break;
      case 'r':
        if (!parse_uint(optarg, o.bridge.rate_period_ms)) return false;
        o.rate_period_given = true;
        break;
      case 'l':
        if (!parse_uint(optarg, o.reply_delay_ms) ||
            o.reply_delay_ms > SimulatedDevice::kMaxDelayMs) {
          return false;
        }
        break;
      case 'D':
        o.demo = true;
        break;
      case 'S':
        o.serve = true;
        break;
      default:
        return false;
    }
  }
  return optind == argc;
}

// Signals reach the loop through a pipe: the handler only writes the signal
// number, and a DataNotifier in the loop does the rest on the loop's thread.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(g_signal_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

struct App {
  Multiplexer* loop = nullptr;
  SimulatedDevice* sim = nullptr;
  SerialBridge* bridge = nullptr;
  Options* options = nullptr;
  pid_t child = -1;       // the scripted session, in demo mode
  int child_status = -1;  // its exit status once it ended
  int result_fd = -1;
  ScriptResult result;
  bool script_done = false;
  bool verdict = false;
};

std::string plural(unsigned int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The demo's verdict, printed as one line: every reply right, and the bridge
// saw exactly the events the session provokes.
bool summarize(App& app) {
  const BridgeStats& st = app.bridge->stats;
  const ScriptResult& r = app.result;
  std::string why;
  auto want = [&why](const char* what, unsigned int expected, unsigned int seen) {
    if (expected != seen) {
      why += std::string(why.empty() ? "" : ", ") + what + " " + std::to_string(seen) +
             " (expected " + std::to_string(expected) + ")";
    }
  };
  if (app.child_status != 0)
    why = "scripted session exited with " + std::to_string(app.child_status);
  if (r.checks == 0 || r.passed != r.checks) {
    why += std::string(why.empty() ? "" : ", ") + "wrong or missing replies";
  }
  want("timeouts", 1, st.timeouts);
  want("stale replies", 1, st.stale);
  want("hang-ups", 1, st.hangups);
  want("device opens", 2, st.opens);
  want("refused clients", r.refusal_tested ? 1 : 0, st.refused);
  want("line drops", 1, app.sim->drops());
  want("line comebacks", 1, app.sim->comebacks());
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

void child_ended(App& app, int status) {
  app.child = -1;
  app.child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ssize_t n = read(app.result_fd, &app.result, sizeof app.result);
  if (n != static_cast<ssize_t>(sizeof app.result)) app.result = ScriptResult();
  app.script_done = true;
  if (app.options->serve) {
    app.verdict = summarize(app);
    printf("still serving on @%s until SIGINT or SIGTERM; try: socat - ABSTRACT-CONNECT:%s\n",
           app.bridge->config().socket_name.c_str(), app.bridge->config().socket_name.c_str());
    fflush(stdout);
  } else {
    app.loop->running = false;
  }
}

void on_signal_data(void* user_data, int /*events*/) {
  App& app = *static_cast<App*>(user_data);
  unsigned char sigs[16];
  ssize_t n = read(g_signal_pipe[0], sigs, sizeof sigs);
  for (ssize_t i = 0; i < n; ++i) {
    switch (sigs[i]) {
      case SIGINT:
      case SIGTERM:
        BRIDGE_LOG(serial_bridge::kLogInfo, "signal %d: stopping\n", sigs[i]);
        app.loop->running = false;
        break;
      case SIGUSR1:
        if (app.sim != nullptr) app.sim->send_msg(SimulatedDevice::kMsgDrop);
        break;
      case SIGCHLD: {
        int status = 0;
        if (app.child > 0 && waitpid(app.child, &status, WNOHANG) == app.child) {
          child_ended(app, status);
        }
        break;
      }
      default:
        break;
    }
  }
}

int install_signals() {
  if (pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD}) {
    if (sigaction(sig, &sa, nullptr) != 0) return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    usage(argv[0]);
    return 2;
  }
  if (o.bridge.allowed_uids.empty()) o.bridge.allowed_uids.push_back(geteuid());
  if (o.bridge.socket_name.empty()) {
    o.bridge.socket_name =
        o.demo ? "serial_bridge_demo." + std::to_string(getpid()) : std::string("serial_bridge");
  }
  if (o.demo) {
    // The session lasts a few seconds: show a statistics line every second.
    if (!o.rate_period_given) o.bridge.rate_period_ms = 1000;
    // Generous, so that the session holds on a loaded machine or an emulator.
    if (!o.timeout_given) o.bridge.reply_timeout_ms = 1500;
    if (!o.bridge.device_path.empty()) {
      fprintf(stderr, "--demo runs against the simulated device; drop --device\n");
      return 2;
    }
  }
  // A client that goes away while we write to it must cost an EPIPE, not the
  // daemon.
  signal(SIGPIPE, SIG_IGN);

  // The scripted session runs in a child process, made before any thread.
  App app;
  app.options = &o;
  int ready[2] = {-1, -1};
  int result[2] = {-1, -1};
  if (o.demo) {
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC | O_NONBLOCK) != 0) {
      perror("pipe2");
      return 1;
    }
    fflush(stdout);
    app.child = fork();
    if (app.child < 0) {
      perror("fork");
      return 1;
    }
    if (app.child == 0) {
      close(ready[1]);
      close(result[0]);
      _exit(serial_bridge::run_demo_script(o.bridge.socket_name, o.bridge.reply_timeout_ms,
                                           ready[0], result[1]));
    }
    close(ready[0]);
    close(result[1]);
    app.result_fd = result[0];
  }
  if (install_signals() != 0) {
    perror("signals");
    return 1;
  }

  int exit_code = 1;
  std::string tmp_dir;
  {
    Multiplexer loop;
    app.loop = &loop;
    DataNotifier signals(&loop);
    signals.fd = g_signal_pipe[0];
    signals.set_data_notifier(&app, &on_signal_data);
    loop.register_fd(&signals, POLLIN);

    std::unique_ptr<SimulatedDevice> sim;
    if (o.bridge.device_path.empty()) {
      char dir[] = "/tmp/serial_bridge.XXXXXX";
      if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
      }
      tmp_dir = dir;
      o.bridge.device_path = tmp_dir + "/ttySIM0";
      sim = std::make_unique<SimulatedDevice>(&loop, o.bridge.device_path, o.reply_delay_ms);
      app.sim = sim.get();
    }

    SerialBridge bridge(&loop, o.bridge);
    app.bridge = &bridge;
    printf("serial_bridge: device %s%s, clients on @%s\n", o.bridge.device_path.c_str(),
           sim ? " (simulated)" : "", o.bridge.socket_name.c_str());
    fflush(stdout);
    bool up = (sim == nullptr || sim->start() == 0) && bridge.start() == 0;
    if (up) {
      if (o.demo) {
        char go = 1;
        if (write(ready[1], &go, 1) != 1) up = false;
      }
    }
    if (o.demo) close(ready[1]);
    if (up) loop.run();

    if (sim && sim->started) sim->stop();
    if (o.demo && !app.script_done) {
      app.options->serve = false;
      if (app.child > 0) {
        if (up) kill(app.child, SIGTERM);  // stopped by a signal before the session ended
        int status = 0;
        if (waitpid(app.child, &status, 0) == app.child) child_ended(app, status);
      }
    }
    if (o.demo && up) {
      exit_code =
          app.options->serve && app.script_done ? (app.verdict ? 0 : 1) : (summarize(app) ? 0 : 1);
    } else {
      exit_code = up ? 0 : 1;
    }
    app.bridge = nullptr;
    app.sim = nullptr;
    loop.unregister_fd(&signals);
    signals.fd = -1;  // closed below with the rest of the pipe
  }
  close(g_signal_pipe[0]);
  close(g_signal_pipe[1]);
  if (app.result_fd >= 0) close(app.result_fd);
  if (!tmp_dir.empty()) {
    unlink((tmp_dir + "/ttySIM0").c_str());
    rmdir(tmp_dir.c_str());
  }
  return exit_code;
}
