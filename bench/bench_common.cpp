// SPDX-License-Identifier: Apache-2.0
#include "bench_common.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>

namespace bench {

namespace {
// Registers each workload with Google Benchmark and runs it two ways: one engine alone, or one
// round of every engine it has per iteration. Both paths build the rounds first, add up the
// nanoseconds the rounds themselves report, and call finish() only after the last error-free
// iteration. Errors from either path go through one process-wide flag. The options are read while
// workloads are being registered, so they must be set before that.
Options g_options;
// Never cleared, so one failure marks the whole process even if later benchmarks succeed.
bool g_failed = false;
}  // namespace

const std::vector<Engine>& all_engines() {
  static const std::vector<Engine> engines = {
      Engine::kTarvex, Engine::kEventPoll, Engine::kEventEpoll,
      Engine::kUv,     Engine::kRaw,       Engine::kPooled,
#ifdef TARVEX_BENCH_LOOPER
      Engine::kLooper,
#endif
  };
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
    case Engine::kPooled:
      return "pooled";
    case Engine::kLooper:
      return "looper";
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
      // Only complete pairs are in the vector here, so this closes them all and leaves it empty.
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
    // With the ends at -1 and the vector cleared, a second call closes nothing, so a descriptor
    // number reused meanwhile is not hit.
    p.rd = p.wr = -1;
  }
  pairs.clear();
}

void raise_fd_limit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // 8000 pairs on every engine at once need about 100000; a privileged run
  // may raise the hard limit that far.
  constexpr rlim_t kWanted = 120000;
  // Raising the hard limit needs privilege. When refused, the code falls through: with soft 1024
  // and hard 4096, the soft limit becomes 4096.
  if (lim.rlim_max < kWanted) {
    rlimit more = lim;
    more.rlim_cur = more.rlim_max = kWanted;
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void fail(benchmark::State& state, const std::string& what) {
  g_failed = true;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  // SkipWithError does not leave the benchmark function, so callers must return themselves.
  state.SkipWithError(what.c_str());
}

bool any_failure() {
  return g_failed;
}

event_base* new_event_base(bool poll) {
  event_config* cfg = event_config_new();
  event_config_avoid_method(cfg, "select");
  // Ruling out select and the unwanted one of poll and epoll steers libevent's choice. It could
  // still settle on another backend, so the name is compared below before the base is handed out.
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
  // The distribution includes both ends, hence hi - 1: lo 1 and hi 100 give 1 to 99. Needs lo <
  // hi.
  std::uniform_int_distribution<unsigned> dist(lo, hi - 1);
  std::vector<unsigned> out(count);
  for (unsigned& d : out) d = dist(rng);
  return out;
}

namespace {

// Takes a copy, so sorting leaves the caller's samples in round order. Interpolates between
// neighbours: for 10, 20, 40, 80 and q 0.75, pos is 2.25 and the result is 40 + 40 * 0.25 = 50.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  // Keeps the upper neighbour in range when there is one sample or q is 1.
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

void run_one(benchmark::State& state, const MakeRound& make, Engine engine) {
  std::unique_ptr<Round> round = make(engine);
  if (round == nullptr || !round->error.empty()) {
    fail(state, round == nullptr ? "set-up failed" : round->error);
    return;
  }
  for (auto _ : state) {
    // Manual time is in seconds: 2500000 ns becomes 0.0025.
    state.SetIterationTime(static_cast<double>(round->run()) * 1e-9);
    if (!round->error.empty()) break;
  }
  // A round that already failed skips its final checks, so its first error is the one reported.
  if (round->error.empty()) round->finish();
  if (!round->error.empty()) {
    fail(state, round->error);
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(n * round->units));
  if (round->bytes > 0) state.SetBytesProcessed(static_cast<int64_t>(n * round->bytes));
}

void run_paired(benchmark::State& state, const MakeRound& make) {
  std::vector<std::unique_ptr<Round>> rounds;
  std::vector<Engine> engines;
  for (Engine e : all_engines()) {
    std::unique_ptr<Round> round = make(e);
    if (round == nullptr && optional_engine(e)) continue;  // the workload has none
    // engines and rounds grow together, so one index serves both, and later cost too.
    engines.push_back(e);
    rounds.push_back(std::move(round));
    if (rounds.back() == nullptr || !rounds.back()->error.empty()) {
      fail(state, std::string(engine_name(e)) + ": " +
                      (rounds.back() == nullptr ? "set-up failed" : rounds.back()->error));
      return;
    }
  }
  std::vector<std::vector<double>> cost(engines.size());
  std::vector<size_t> order(engines.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 rng(12345);
  for (auto _ : state) {
    // Only the indices are shuffled, so each cost stays with its engine. The fixed seed repeats
    // the same sequence of orders on every call.
    std::shuffle(order.begin(), order.end(), rng);
    int64_t total = 0;
    for (size_t i : order) {
      int64_t ns = rounds[i]->run();
      total += ns;
      // Nanoseconds per unit: 4002000 ns over 2001 units is 2000.
      cost[i].push_back(static_cast<double>(ns) / rounds[i]->units);
      if (!rounds[i]->error.empty()) {
        fail(state, std::string(engine_name(engines[i])) + ": " + rounds[i]->error);
        return;
      }
    }
    state.SetIterationTime(static_cast<double>(total) * 1e-9);
  }
  for (size_t i = 0; i < engines.size(); ++i) {
    rounds[i]->finish();
    if (!rounds[i]->error.empty()) {
      fail(state, std::string(engine_name(engines[i])) + ": " + rounds[i]->error);
      return;
    }
    const double median = quantile(cost[i], 0.5);
    state.counters[engine_name(engines[i])] = median;
    // Quartiles of 90 and 110 around a median of 100 give 0.2; a zero median gives 0 instead of a
    // division by zero.
    state.counters[std::string(engine_name(engines[i])) + "_iqr"] =
        median > 0 ? (quantile(cost[i], 0.75) - quantile(cost[i], 0.25)) / median : 0;
  }
  state.counters["rounds"] = static_cast<double>(state.iterations());
}

}  // namespace

void register_workload(const WorkloadSetup& setup) {
  const Options& opts = options();
  for (Engine e : all_engines()) {
    if ((e == Engine::kLooper && !setup.looper) || (e == Engine::kPooled && !setup.pooled)) {
      continue;
    }
    std::string name = setup.workload + "/" + engine_name(e) + "/" + setup.params;
    // The lambda needs its own copy, because the benchmark runs after this call has returned and
    // setup may be gone.
    MakeRound make = setup.make;
    auto* b = benchmark::RegisterBenchmark(
        name.c_str(), [make, e](benchmark::State& st) { run_one(st, make, e); });
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
    // The last call wins: a fixed count gives way to 2 in a tiny run, and both give way to an
    // explicit iteration count.
    if (setup.fixed_iterations) b->Iterations(setup.fixed_iterations);
    if (opts.tiny) b->Iterations(2);
    if (opts.iterations) b->Iterations(opts.iterations);
  }
  // A tiny run pairs the engines only at the workload's smallest size.
  if ((opts.tiny && !setup.smallest) || !setup.paired) return;
  std::string name = "paired/" + setup.workload + "/" + setup.params;
  MakeRound make = setup.make;
  auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                         [make](benchmark::State& st) { run_paired(st, make); });
  b->UseManualTime()->Unit(benchmark::kMillisecond);
  if (setup.fixed_iterations) b->Iterations(setup.fixed_iterations);
  if (opts.tiny) b->Iterations(2);
  if (opts.iterations) b->Iterations(opts.iterations);
}

}  // namespace bench
