// SPDX-License-Identifier: Apache-2.0
// Power: what a loop costs while it only waits for its timers.
//
// period:P — one periodic timer of P ms (10 and 100), re-armed from its own
// callback in each engine's idiom, for a fixed number of expiries. Figures per
// expiry: CPU time of the loop's thread (CLOCK_THREAD_CPUTIME_ID), wake-ups
// (voluntary context switches of the thread: each time it went to sleep in
// its wait and was woken) and the mean lateness of the callback after the due
// time.
//
// idle — one timer pending an hour away and one pipe; another thread writes
// the pipe after a fixed window, which ends the run. Figures per second of
// the window: CPU time and wake-ups (the one that the write causes is not
// counted).
//
// absent-device:watch-off|on — a DeviceLineHandler whose device is absent,
// retried by timer (off) or waiting on its folder (watch_device_folder, on),
// for a fixed window; then another thread makes the device appear (a symlink
// to a pty) and the run ends when the handler has opened it. Figures:
// wake-ups of the loop's thread while the device was absent (read from
// /proc by the other thread just before the device appears), per 10 s, and
// the ms from appearing to opened. tarvex only: the peers have no device
// handler.
//
// Engines: tarvex (TimerManager::create_timer), libevent (epoll, evtimer_add),
// libuv (uv_timer_start) and Android's Looper (sendMessageDelayed) when built
// with it. Three rounds run every engine once each, in a shuffled order; the
// figures are the medians over the rounds. They are absolute and so depend on
// the machine's idle state: compare them as ratios within one run.
#include <tarvex/device_line_handler.h>
#include <tarvex/device_watch.h>
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>

#include <event2/event.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "looper_engines.h"

namespace bench {
namespace {

enum class PowerEngine { kTarvex, kEvent, kUv, kLooper };
const char* power_name(PowerEngine e) {
  switch (e) {
    case PowerEngine::kTarvex:
      return "tarvex";
    case PowerEngine::kEvent:
      return "libevent-epoll";
    case PowerEngine::kUv:
      return "libuv";
    case PowerEngine::kLooper:
      return "looper";
  }
  return "?";
}

int64_t thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
long voluntary_switches() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// The state of one run: the periodic timer's count and due time, or the idle
// run's end.
struct Run {
  unsigned period_ms = 0;
  int left = 0;
  int fired = 0;
  int64_t due_ns = 0;  // monotonic
  int64_t late_ns = 0;
  int64_t cpu0 = 0;  // at the first expiry, where the measurement starts
  long switches0 = 0;
  bool done = false;
  int pipe_rd = -1;
  // Engine hooks.
  Multiplexer* mux = nullptr;
  event_base* base = nullptr;
  event* ev = nullptr;
  uv_loop_t* uv = nullptr;
  uv_timer_t* uv_timer = nullptr;
  LooperLoop* looper = nullptr;
};

void rearm(Run* r);

// One expiry: counts it and its lateness, then re-arms or stops.
// The first expiry only starts the measurement, so that what the loops do
// once at start (first allocations, cold caches) is left out.
void expired(Run* r) {
  if (r->fired++ == 0) {
    r->cpu0 = thread_cpu_ns();
    r->switches0 = voluntary_switches();
  } else {
    r->late_ns += now_ns() - r->due_ns;
  }
  if (--r->left <= 0) {
    r->done = true;
    if (r->mux != nullptr) r->mux->running = false;
    if (r->base != nullptr) event_base_loopbreak(r->base);
    if (r->uv != nullptr) uv_stop(r->uv);
    return;
  }
  rearm(r);
}

void tarvex_tick(void* p) {
  expired(static_cast<Run*>(p));
}
void event_tick(evutil_socket_t, short, void* p) {
  expired(static_cast<Run*>(p));
}
void uv_tick(uv_timer_t* t) {
  expired(static_cast<Run*>(t->data));
}

void rearm(Run* r) {
  r->due_ns = now_ns() + static_cast<int64_t>(r->period_ms) * 1000000;
  if (r->mux != nullptr) {
    r->mux->timers.create_timer(r->period_ms, tarvex_tick, r);
  } else if (r->base != nullptr) {
    timeval tv{static_cast<time_t>(r->period_ms / 1000),
               static_cast<suseconds_t>(r->period_ms % 1000) * 1000};
    evtimer_add(r->ev, &tv);
  } else if (r->uv != nullptr) {
    uv_timer_start(r->uv_timer, uv_tick, r->period_ms, 0);
  } else if (r->looper != nullptr) {
    r->looper->send_delayed(r->period_ms, 0);
  }
}

// The idle run's end: the pipe became readable.
void end_idle(Run* r) {
  char c;
  if (::read(r->pipe_rd, &c, 1) != 1) return;
  r->done = true;
  if (r->mux != nullptr) r->mux->running = false;
  if (r->base != nullptr) event_base_loopbreak(r->base);
  if (r->uv != nullptr) uv_stop(r->uv);
}

class PipeEnd : public FdHandler {
 public:
  PipeEnd(int fd, Multiplexer* m, Run* r) : FdHandler(fd, m), run_(r) {}
  void process(int) override { end_idle(run_); }

 private:
  Run* run_;
};

struct Measured {
  double cpu_ns = 0;
  double wakeups = 0;
  double late_ns = 0;
  std::string error;
};

// Runs one engine: `expiries` of a `period_ms` timer, or (period_ms 0) the
// idle window of `window_ms` with a timer an hour away.
Measured run_engine(PowerEngine engine, unsigned period_ms, int expiries, unsigned window_ms) {
  Measured m;
  Run r;
  r.period_ms = period_ms;
  r.left = expiries + 1;
  const bool idle = period_ms == 0;
  int p[2] = {-1, -1};
  if (idle) {
    if (pipe2(p, O_CLOEXEC) != 0) {
      m.error = "pipe";
      return m;
    }
    r.pipe_rd = p[0];
  }
  constexpr unsigned kHourMs = 3600 * 1000;

  Multiplexer mux;
  std::unique_ptr<PipeEnd> tarvex_pipe;
  event_base* base = nullptr;
  event* pipe_ev = nullptr;
  uv_loop_t uv;
  uv_timer_t uv_timer;
  uv_poll_t uv_pipe;
  std::unique_ptr<LooperLoop> looper;

  switch (engine) {
    case PowerEngine::kTarvex:
      r.mux = &mux;
      if (idle) {
        tarvex_pipe.reset(new PipeEnd(p[0], &mux, &r));
        mux.register_fd(tarvex_pipe.get(), POLLIN);
        mux.timers.create_timer(
            kHourMs, [](void*) {}, nullptr);
      }
      break;
    case PowerEngine::kEvent:
      base = event_base_new();
      r.base = base;
      r.ev = evtimer_new(base, event_tick, &r);
      if (idle) {
        timeval hour{kHourMs / 1000, 0};
        evtimer_add(r.ev, &hour);
        pipe_ev = event_new(
            base, p[0], EV_READ | EV_PERSIST,
            [](evutil_socket_t, short, void* a) { end_idle(static_cast<Run*>(a)); }, &r);
        event_add(pipe_ev, nullptr);
      }
      break;
    case PowerEngine::kUv:
      uv_loop_init(&uv);
      uv_timer_init(&uv, &uv_timer);
      uv_timer.data = &r;
      r.uv = &uv;
      r.uv_timer = &uv_timer;
      if (idle) {
        uv_timer_start(&uv_timer, uv_tick, kHourMs, 0);
        uv_poll_init(&uv, &uv_pipe, p[0]);
        uv_pipe.data = &r;
        uv_poll_start(&uv_pipe, UV_READABLE,
                      [](uv_poll_t* h, int, int) { end_idle(static_cast<Run*>(h->data)); });
      }
      break;
    case PowerEngine::kLooper:
      looper = LooperLoop::make();
      if (looper == nullptr) {
        m.error = "built without the Looper";
        return m;
      }
      r.looper = looper.get();
      looper->arg = &r;
      looper->on_message = [](void* a, int) { expired(static_cast<Run*>(a)); };
      if (idle) {
        looper->send_delayed(kHourMs, 0);
        looper->add_input(
            p[0], [](void* a) { end_idle(static_cast<Run*>(a)); }, &r);
      }
      break;
  }

  std::thread writer;
  if (idle) {
    writer = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
      if (::write(p[1], "x", 1) != 1) std::abort();
    });
  } else {
    rearm(&r);
  }
  const int64_t wall0 = now_ns();
  const int64_t cpu0 = thread_cpu_ns();
  const long sw0 = voluntary_switches();
  switch (engine) {
    case PowerEngine::kTarvex:
      mux.run();
      break;
    case PowerEngine::kEvent:
      event_base_dispatch(base);
      break;
    case PowerEngine::kUv:
      uv_run(&uv, UV_RUN_DEFAULT);
      break;
    case PowerEngine::kLooper:
      while (looper != nullptr && !r.done) looper->poll_once(-1);
      break;
  }
  const int64_t cpu1 = thread_cpu_ns();
  const long switches1 = voluntary_switches();
  const int64_t cpu = cpu1 - cpu0;
  const long switches = switches1 - sw0;
  const int64_t wall = now_ns() - wall0;
  if (writer.joinable()) writer.join();

  if (idle) {
    if (!r.done) m.error = "the idle run did not end on the pipe";
    if (r.fired != 0) m.error = "the hour timer fired";
    const double seconds = static_cast<double>(wall) * 1e-9;
    m.cpu_ns = static_cast<double>(cpu) / seconds;
    m.wakeups = static_cast<double>(switches > 0 ? switches - 1 : 0) / seconds;
  } else {
    if (r.fired != expiries + 1) m.error = "not every expiry was seen exactly once";
    m.cpu_ns = static_cast<double>(cpu1 - r.cpu0) / expiries;
    m.wakeups = static_cast<double>(switches1 - r.switches0) / expiries;
    m.late_ns = static_cast<double>(r.late_ns) / expiries;
  }

  // Tear-down.
  switch (engine) {
    case PowerEngine::kTarvex:
      if (tarvex_pipe) {
        mux.unregister_fd(tarvex_pipe.get());
        tarvex_pipe->fd = -1;
      }
      break;
    case PowerEngine::kEvent:
      if (pipe_ev != nullptr) event_free(pipe_ev);
      event_free(r.ev);
      event_base_free(base);
      break;
    case PowerEngine::kUv:
      uv_close(reinterpret_cast<uv_handle_t*>(&uv_timer), nullptr);
      if (idle) uv_close(reinterpret_cast<uv_handle_t*>(&uv_pipe), nullptr);
      uv_run(&uv, UV_RUN_DEFAULT);
      uv_loop_close(&uv);
      break;
    case PowerEngine::kLooper:
      if (idle && looper != nullptr) looper->remove_fd(p[0]);
      looper.reset();
      break;
  }
  if (idle) {
    close(p[0]);
    close(p[1]);
  }
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `reps` rounds, each running every engine once in a shuffled order; the
// figures are the medians over the rounds.
void run_power(benchmark::State& state, unsigned period_ms, int expiries, unsigned window_ms,
               int reps) {
  std::vector<PowerEngine> engines = {PowerEngine::kTarvex, PowerEngine::kEvent, PowerEngine::kUv};
  if (LooperLoop::make() != nullptr) engines.push_back(PowerEngine::kLooper);
  std::mt19937 rng(777);
  for (auto _ : state) {
    int64_t total = 0;
    std::vector<std::vector<Measured>> seen(engines.size());
    std::vector<size_t> order(engines.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int rep = 0; rep < reps; ++rep) {
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t i : order) {
        int64_t t0 = now_ns();
        Measured m = run_engine(engines[i], period_ms, expiries, window_ms);
        total += now_ns() - t0;
        if (!m.error.empty()) {
          fail(state, std::string(power_name(engines[i])) + ": " + m.error);
          return;
        }
        seen[i].push_back(m);
      }
    }
    for (size_t i = 0; i < engines.size(); ++i) {
      std::vector<double> cpu, wake, late;
      for (const Measured& m : seen[i]) {
        cpu.push_back(m.cpu_ns);
        wake.push_back(m.wakeups);
        late.push_back(m.late_ns);
      }
      const std::string name = power_name(engines[i]);
      state.counters[name] = median(cpu);
      state.counters[name + "_wakeups"] = median(wake);
      if (period_ms != 0) state.counters[name + "_late_us"] = median(late) / 1e3;
    }
    state.counters["rounds"] = reps;
    state.SetIterationTime(static_cast<double>(total) * 1e-9);
  }
}

// Voluntary context switches of thread `tid` of this process, read from
// another thread; -1 when /proc cannot tell.
long voluntary_switches_of(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

class AbsentDevice : public DeviceLineHandler {
 public:
  AbsentDevice(const std::string& path, Multiplexer* mux) : DeviceLineHandler(path, mux, true) {}
  bool process_line(const uint8_t*, size_t) override { return false; }
  void on_opened() override {
    opened_ns = now_ns();
    multiplexer->running = false;
  }
  int64_t opened_ns = 0;
};

void run_absent_device(benchmark::State& state, bool watch, unsigned window_ms) {
  for (auto _ : state) {
    char dir_template[] = "/tmp/tarvex-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return fail(state, "mkdtemp");
    const std::string dir = dir_template;
    const std::string path = dir + "/gnss0";
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave, sizeof slave) != 0) {
      return fail(state, "no pty");
    }
    Multiplexer mux;
    AbsentDevice dev(path, &mux);
    if (watch) watch_device_folder(&dev, true);
    const long tid = syscall(SYS_gettid);
    dev.start_open(false, true);
    long sw_absent = -1;
    int64_t appeared_ns = 0;
    std::thread plug([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
      sw_absent = voluntary_switches_of(tid);
      appeared_ns = now_ns();
      if (symlink(slave, path.c_str()) != 0) std::abort();
    });
    const int64_t t0 = now_ns();
    const long sw0 = voluntary_switches();
    mux.running = true;
    mux.run();
    const int64_t t1 = now_ns();
    plug.join();
    unlink(path.c_str());
    rmdir(dir.c_str());
    close(master);
    if (dev.opened_ns == 0 || sw_absent < 0) return fail(state, "the device was not found");
    // Each switch is the thread going to sleep; the last one counted is the
    // sleep under way when the device appears, which has not ended yet.
    const long switches = sw_absent - sw0;
    const double wakeups = static_cast<double>(switches > 0 ? switches - 1 : 0);
    const double absent_s = static_cast<double>(appeared_ns - t0) * 1e-9;
    state.counters["wakeups_per_10s"] = wakeups / absent_s * 10.0;
    state.counters["wakeups_absent"] = wakeups;
    state.counters["absent_s"] = absent_s;
    state.counters["found_ms"] = static_cast<double>(dev.opened_ns - appeared_ns) * 1e-6;
    state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
  }
}

}  // namespace

void register_power() {
  const bool tiny = options().tiny;
  const int reps = tiny ? 1 : 3;
  struct Case {
    unsigned period_ms;
    int expiries;
  };
  for (Case c : {Case{10, tiny ? 3 : 50}, Case{100, tiny ? 2 : 10}}) {
    std::string name = "paired/power/period:" + std::to_string(c.period_ms) + "ms";
    benchmark::RegisterBenchmark(
        name.c_str(),
        [c, reps](benchmark::State& st) { run_power(st, c.period_ms, c.expiries, 0, reps); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  for (bool watch : {false, true}) {
    const unsigned absent_ms = tiny ? 300 : 10000;
    std::string name = std::string("power/absent-device:watch-") + (watch ? "on" : "off");
    benchmark::RegisterBenchmark(
        name.c_str(),
        [watch, absent_ms](benchmark::State& st) { run_absent_device(st, watch, absent_ms); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  const unsigned window = tiny ? 100 : 1000;
  benchmark::RegisterBenchmark(
      "paired/power/idle:1h",
      [window, reps](benchmark::State& st) { run_power(st, 0, 0, window, reps); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace bench
