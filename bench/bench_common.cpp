#include "bench_common.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace bench {

namespace {
Options g_options;
bool g_failed = false;
}  // namespace

const std::vector<Engine>& all_engines() {
  static const std::vector<Engine> engines = {Engine::kTarvex, Engine::kEventPoll,
                                              Engine::kEventEpoll, Engine::kUv, Engine::kRaw};
  return engines;
}

const char* engine_name(Engine engine) {
  switch (engine) {
    case Engine::kTarvex:
      return "tarvex";
    case Engine::kEventPoll:
      return "libevent-poll";
    case Engine::kEventEpoll:
      return "libevent-epoll";
    case Engine::kUv:
      return "libuv";
    case Engine::kRaw:
      return "raw";
  }
  return "?";
}

const Options& options() {
  return g_options;
}

void set_options(const Options& opts) {
  g_options = opts;
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool make_pairs(std::vector<Pair>& pairs, size_t count, bool nonblocking) {
  pairs.clear();
  pairs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      close_pairs(pairs);
      return false;
    }
    if (nonblocking) {
      set_nonblocking(sv[0]);
      set_nonblocking(sv[1]);
    }
    pairs.push_back(Pair{sv[0], sv[1]});
  }
  return true;
}

void close_pairs(std::vector<Pair>& pairs) {
  for (Pair& p : pairs) {
    if (p.rd >= 0) close(p.rd);
    if (p.wr >= 0) close(p.wr);
    p.rd = p.wr = -1;
  }
  pairs.clear();
}

void raise_fd_limit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void fail(benchmark::State& state, const std::string& what) {
  g_failed = true;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  state.SkipWithError(what.c_str());
}

bool any_failure() {
  return g_failed;
}

event_base* new_event_base(bool poll) {
  event_config* cfg = event_config_new();
  event_config_avoid_method(cfg, "select");
  event_config_avoid_method(cfg, poll ? "epoll" : "poll");
  event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
  event_base* base = event_base_new_with_config(cfg);
  event_config_free(cfg);
  if (base == nullptr) return nullptr;
  if (std::strcmp(event_base_get_method(base), poll ? "poll" : "epoll") != 0) {
    event_base_free(base);
    return nullptr;
  }
  return base;
}

std::vector<unsigned> random_delays(size_t count, unsigned lo, unsigned hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<unsigned> dist(lo, hi - 1);
  std::vector<unsigned> out(count);
  for (unsigned& d : out) d = dist(rng);
  return out;
}

}  // namespace bench
