// SPDX-License-Identifier: Apache-2.0
// serial_bridge: a daemon that shares one serial device among local clients.
//
//   serial_bridge [--device PATH] [--socket NAME] [--allow-uid UID]...
//                 [--timeout MS] [--rate-period MS] [--reply-delay MS]
//                 [--client-sndbuf BYTES] [--demo] [--serve]
//
// Without --device it simulates a device on a pseudo-terminal. --demo runs a
// scripted session of clients against it and exits with its verdict; with
// --serve as well the daemon goes on serving afterwards. Without --demo it
// serves until SIGINT or SIGTERM (SIGHUP is logged and ignored). SIGUSR1 makes the simulated device
// drop its line for a second. Try it by hand with
//   socat - ABSTRACT-CONNECT:<name>
//
// Started by init (serial_bridge.rc), it serves on the socket init created
// for it under the socket name (ANDROID_SOCKET_<name>) instead of making its
// own abstract one.
#include <tarvex/tarvex.h>

#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "demo_script.h"
#include "log.h"
#include "sim_device.h"

namespace {

using serial_bridge::BridgeConfig;
using serial_bridge::DemoHarness;
using serial_bridge::SerialBridge;
using serial_bridge::SimulatedDevice;

struct Options {
  BridgeConfig bridge;
  unsigned int reply_delay_ms = 20;
  bool rate_period_given = false;
  bool timeout_given = false;
  bool client_sndbuf_given = false;
  bool demo = false;
  bool serve = false;
};

void usage(const char* argv0) {
  fprintf(stderr,
          "usage: %s [--device PATH] [--socket NAME] [--allow-uid UID]... [--timeout MS]\n"
          "          [--rate-period MS] [--reply-delay MS] [--client-sndbuf BYTES]\n"
          "          [--demo] [--serve]\n",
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
      {"client-sndbuf", required_argument, nullptr, 'b'},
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
      case 'b':
        if (!parse_uint(optarg, o.bridge.client_sndbuf)) return false;
        o.client_sndbuf_given = true;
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

struct App {
  Multiplexer* loop = nullptr;
  SimulatedDevice* sim = nullptr;
  SerialBridge* bridge = nullptr;
  Options* options = nullptr;
  DemoHarness* demo = nullptr;  // in demo mode
  bool verdict = false;         // the demo's, once its session ended
};

bool demo_verdict(App& app) {
  return app.demo->summarize(app.bridge->stats, app.sim->drops(), app.sim->comebacks());
}

// The scripted session has ended: print the verdict and either stop or, with
// --serve, go on serving.
void session_ended(App& app) {
  if (!app.options->serve) {
    app.loop->running = false;
    return;
  }
  app.verdict = demo_verdict(app);
  printf("still serving on @%s until SIGINT or SIGTERM; try: socat - ABSTRACT-CONNECT:%s\n",
         app.bridge->config().socket_name.c_str(), app.bridge->config().socket_name.c_str());
  fflush(stdout);
}

// Called on the loop's thread for each signal (SignalEvents).
void on_signal(App& app, int sig) {
  switch (sig) {
    case SIGINT:
    case SIGTERM:
      // A storm of them is taken in one pass: the first one is logged.
      if (app.loop->running) BRIDGE_LOG(serial_bridge::kLogInfo, "signal %d: stopping\n", sig);
      app.loop->running = false;
      break;
    case SIGHUP:  // a daemon's "reload": the bridge has no configuration file to read again
      BRIDGE_LOG(serial_bridge::kLogInfo, "signal %d: nothing to reload\n", sig);
      break;
    case SIGUSR1:
      if (app.sim != nullptr) app.sim->send_msg(SimulatedDevice::kMsgDrop);
      break;
    case SIGCHLD:
      if (app.demo != nullptr && !app.demo->ended() && app.demo->reap()) session_ended(app);
      break;
    default:
      break;
  }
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
    // Small kernel buffers per client, so that the session's client that
    // stops reading fills its own within a second and the bridge's queue
    // takes over.
    if (!o.client_sndbuf_given) o.bridge.client_sndbuf = 8192;
    // Generous, so that the session holds on a loaded machine or an emulator.
    if (!o.timeout_given) o.bridge.reply_timeout_ms = 1500;
    if (!o.bridge.device_path.empty()) {
      fprintf(stderr, "--demo runs against the simulated device; drop --device\n");
      return 2;
    }
  }
  // Started by init: serve on the socket it made for us. Otherwise, or when
  // what init handed over is unusable, fall back to our own abstract socket.
  // The demo's clients use the abstract name, so --demo always makes its own.
  if (!o.demo) {
    o.bridge.listen_fd = get_init_socket(o.bridge.socket_name.c_str());
    if (o.bridge.listen_fd < 0 && errno != ENOENT) {
      BRIDGE_LOG(serial_bridge::kLogWarn, "init's socket %s is unusable (%s); using @%s\n",
                 o.bridge.socket_name.c_str(), strerror(errno), o.bridge.socket_name.c_str());
    }
  }
  // A client that goes away while we write to it must cost an EPIPE, not the
  // daemon.
  signal(SIGPIPE, SIG_IGN);

  // The scripted session runs in a child process, made before any thread.
  App app;
  app.options = &o;
  DemoHarness demo;
  if (o.demo) {
    if (demo.fork_session(o.bridge.socket_name, o.bridge.reply_timeout_ms) != 0) return 1;
    app.demo = &demo;
  }
  int exit_code = 1;
  std::string tmp_dir;
  {
    Multiplexer loop;
    app.loop = &loop;
    // A handler or timer that holds the loop up for 100 ms or more is named
    // in the log (at most one line a minute).
    LoopInspect::set_slow_watch(loop, 100);
    // Blocked from here on in this thread and in every thread started later
    // (the simulated device's); the session's child was forked before.
    SignalEvents signals(&loop);
    if (signals.open({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD},
                     [&app](int sig, pid_t) { on_signal(app, sig); }) != 0) {
      perror("signals");
      return 1;
    }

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
    printf("serial_bridge: device %s%s, clients on %s%s\n", o.bridge.device_path.c_str(),
           sim ? " (simulated)" : "", o.bridge.listen_fd >= 0 ? "init's socket " : "@",
           o.bridge.socket_name.c_str());
    fflush(stdout);
    bool up = (sim == nullptr || sim->start() == 0) && bridge.start() == 0;
    if (o.demo && !demo.release(up)) up = false;
    if (up) loop.run();

    if (sim && sim->started) sim->stop();
    if (o.demo) {
      if (demo.ended() && o.serve) {
        exit_code = app.verdict ? 0 : 1;  // printed when the session ended
      } else {
        demo.finish(up);  // stopped by a signal before the session ended
        exit_code = up && demo_verdict(app) ? 0 : 1;
      }
    } else {
      exit_code = up ? 0 : 1;
    }
    app.bridge = nullptr;
    app.sim = nullptr;
  }
  if (!tmp_dir.empty()) {
    unlink((tmp_dir + "/ttySIM0").c_str());
    rmdir(tmp_dir.c_str());
  }
  return exit_code;
}
