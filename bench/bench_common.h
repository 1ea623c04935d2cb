// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the side-by-side benchmark: descriptor pairs, the engine
// list, time helpers and the failure flag that makes the program exit non-zero.
#ifndef TARVEX_BENCH_COMMON_H
#define TARVEX_BENCH_COMMON_H

#include <tarvex/loop_inspect.h>
#include <tarvex/multiplexer.h>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct event_base;

namespace bench {

// kLooper (Android's Looper) is listed only when the benchmark was built with
// it (see looper_engines.h); kPooled is the timer workloads' own floor, the
// due-ordered list on pooled nodes. A workload without such an engine leaves
// it out.
enum class Engine { kTarvex, kEventPoll, kEventEpoll, kUv, kRaw, kPooled, kLooper };
// The engines that not every workload has.
inline bool optional_engine(Engine e) {
  return e == Engine::kPooled || e == Engine::kLooper;
}

// Every engine, in the order the table lists them.
const std::vector<Engine>& all_engines();
const char* engine_name(Engine engine);

// Sizes of one run. The smoke run keeps every workload but makes each one
// tiny, so that a CI machine checks the results without judging time.
struct Options {
  bool tiny = false;
  // Iterations of every benchmark, when not 0 (--iterations=N): a fixed
  // count, for profiling under callgrind or perf.
  long iterations = 0;
  // The slow-callback watch of every tarvex loop, in ms (--slow-watch=MS);
  // 0 leaves it off.
  unsigned int slow_watch_ms = 0;
};
const Options& options();
void set_options(const Options& opts);

// One AF_UNIX stream socket pair: `rd` is the end the engine reads, `wr` the
// end that feeds it (or, for ping-pong, the peer endpoint).
struct Pair {
  int rd = -1;
  int wr = -1;
};

// Makes `count` pairs; both ends non-blocking when asked. False (after
// closing what was made) when the process runs out of descriptors.
bool make_pairs(std::vector<Pair>& pairs, size_t count, bool nonblocking);
// Closes the ends still open; an end set to -1 was taken over by an engine.
void close_pairs(std::vector<Pair>& pairs);
void set_nonblocking(int fd);

// Raises the soft descriptor limit to the hard one: 1000 pairs need 2000
// descriptors on top of what the engines open themselves.
void raise_fd_limit();

// Marks the run failed and the benchmark skipped with `what`.
void fail(benchmark::State& state, const std::string& what);
bool any_failure();

// A libevent base with the poll backend (poll = true) or epoll, with precise
// monotonic time so that timers are not rounded to the coarse clock. Null when
// the backend is not available.
event_base* new_event_base(bool poll);

inline int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Deterministic pseudo-random delays, so that every engine gets the same ones.
std::vector<unsigned> random_delays(size_t count, unsigned lo, unsigned hi, uint32_t seed);

// One engine set up for one workload and size. Each run() does one round of
// the workload and returns the nanoseconds that count (what is timed is the
// workload's business: set-up steps such as feeding input may be left out).
class Round {
 public:
  virtual ~Round() = default;
  virtual int64_t run() = 0;
  // Checks made once after the last round (nothing left unread, ...).
  virtual void finish() {}
  // Units of work in one round: events, round trips, timers, lines.
  double units = 1;
  // Bytes moved in one round, 0 when the workload moves none.
  double bytes = 0;
  // Empty while all is well; otherwise what went wrong.
  std::string error;
};

// Makes the round of `engine`; null, or a round with `error` set, when the
// engine cannot be set up.
using MakeRound = std::function<std::unique_ptr<Round>(Engine)>;

struct WorkloadSetup {
  std::string workload;  // "chain"
  std::string params;    // "N:8/A:1"
  MakeRound make;
  long fixed_iterations;  // 0: as many as the minimum time asks for
  bool smallest;          // the smallest size of its workload (the smoke run's paired check)
  bool looper = false;    // the workload has a Looper engine
  bool pooled = false;    // the workload has a pooled-list engine
  // Also as paired rounds; false for a size whose engines cannot all be set
  // up at once (8000 pairs each would pass the descriptor limit).
  bool paired = true;
};

// Registers `<workload>/<engine>/<params>` for every engine (manual time per
// round) and `paired/<workload>/<params>`, which runs one round of every
// engine per iteration in a shuffled order, so that all engines meet the
// same state of a noisy machine, and reports each engine's median cost per
// unit over the rounds in ns (counter named after the engine) and the spread
// of that cost (counter `<engine>_iqr`, interquartile range over median).
void register_workload(const WorkloadSetup& setup);

// The round of `engine` built from the workload's engine classes. Each takes
// `args`; the libevent one takes one more, true for the poll backend and false
// for epoll.
template <class Tarvex, class Event, class Uv, class Raw, class... Args>
std::unique_ptr<Round> make_engine_round(Engine engine, const Args&... args) {
  switch (engine) {
    case Engine::kTarvex:
      return std::unique_ptr<Round>(new Tarvex(args...));
    case Engine::kEventPoll:
      return std::unique_ptr<Round>(new Event(args..., true));
    case Engine::kEventEpoll:
      return std::unique_ptr<Round>(new Event(args..., false));
    case Engine::kUv:
      return std::unique_ptr<Round>(new Uv(args...));
    case Engine::kRaw:
      return std::unique_ptr<Round>(new Raw(args...));
    case Engine::kPooled:
    case Engine::kLooper:
      return nullptr;  // the workload has no such engine
  }
  return nullptr;
}

// A Multiplexer and the handlers a round registers on it for POLLIN. The
// descriptors belong to the round's pairs, which close them: on destruction
// each handler is unregistered and its fd taken back before it is deleted.
template <class Handler>
class TarvexLoop {
 public:
  TarvexLoop() {
    if (options().slow_watch_ms != 0) LoopInspect::set_slow_watch(mux, options().slow_watch_ms);
  }
  TarvexLoop(const TarvexLoop&) = delete;
  TarvexLoop& operator=(const TarvexLoop&) = delete;
  ~TarvexLoop() {
    for (auto& h : handlers_) {
      mux.unregister_fd(h.get());
      h->fd = -1;
    }
  }
  // Takes ownership of `handler` and registers it.
  void add(Handler* handler) {
    handlers_.emplace_back(handler);
    mux.register_fd(handler, POLLIN);
  }
  void run() {
    mux.running = true;
    mux.run();
  }
  Multiplexer mux;

 private:
  std::vector<std::unique_ptr<Handler>> handlers_;
};

// Registration of each workload for every engine.
void register_chain();
void register_pingpong();
void register_timers();
void register_lines();
void register_echo();
void register_power();
void register_scale();

}  // namespace bench

#endif  // TARVEX_BENCH_COMMON_H
