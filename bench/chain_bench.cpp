// The classic event-loop benchmark: N socket pairs, A of them seeded with one
// byte. Each readable event reads one byte and, while writes are left, writes
// one byte into the next pair (the last feeds the first). One iteration ends
// when every byte written has been read again, so the pairs are empty for the
// next. The figure is wall time per readable event.
#include <event2/event.h>
#include <poll.h>
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"

namespace bench {
namespace {

struct Chain {
  std::vector<Pair> pairs;
  size_t active = 1;
  long writes = 0;       // writes made from callbacks in one iteration
  long writes_left = 0;  // of those, still to be made
  long reads = 0;        // readable events served in this iteration
  long target = 0;       // reads that end the iteration: seeds plus writes
  bool stop = false;
  bool error = false;

  void begin() {
    writes_left = writes;
    reads = 0;
    target = static_cast<long>(active) + writes;
    stop = false;
    const size_t space = pairs.size() / active;
    for (size_t i = 0; i < active; ++i) {
      if (::write(pairs[i * space].wr, "e", 1) != 1) error = true;
    }
  }

  // One readable event on pair `idx`. Sets `stop` once the iteration is done.
  void on_readable(size_t idx) {
    char byte;
    if (::read(pairs[idx].rd, &byte, 1) != 1) {
      error = stop = true;
      return;
    }
    ++reads;
    if (writes_left > 0) {
      --writes_left;
      size_t next = idx + 1 == pairs.size() ? 0 : idx + 1;
      if (::write(pairs[next].wr, "e", 1) != 1) error = true;
    }
    if (reads == target) stop = true;
  }
};

// --- libtarvex: one FdHandler per pair, registered for POLLIN.
class ChainHandler : public FdHandler {
 public:
  ChainHandler(Chain* chain, size_t idx, Multiplexer* mux)
      : FdHandler(chain->pairs[idx].rd, mux), chain_(chain), idx_(idx) {}
  void process(int /*events*/) override {
    chain_->on_readable(idx_);
    if (chain_->stop) multiplexer->running = false;
  }

 private:
  Chain* chain_;
  size_t idx_;
};

void run_tarvex(benchmark::State& state, Chain& chain) {
  Multiplexer mux;
  std::vector<std::unique_ptr<ChainHandler>> handlers;
  for (size_t i = 0; i < chain.pairs.size(); ++i) {
    handlers.emplace_back(new ChainHandler(&chain, i, &mux));
    mux.register_fd(handlers.back().get(), POLLIN);
  }
  for (auto _ : state) {
    chain.begin();
    mux.running = true;
    mux.run();
  }
  // The pairs are closed by close_pairs: take the descriptors back first.
  for (auto& h : handlers) {
    mux.unregister_fd(h.get());
    h->fd = -1;
  }
  handlers.clear();
}

// --- libevent: one persistent read event per pair.
struct EventSlot {
  Chain* chain;
  size_t idx;
  event_base* base;
};

void on_event_readable(evutil_socket_t, short, void* arg) {
  EventSlot* slot = static_cast<EventSlot*>(arg);
  slot->chain->on_readable(slot->idx);
  if (slot->chain->stop) event_base_loopbreak(slot->base);
}

void run_libevent(benchmark::State& state, Chain& chain, bool poll) {
  event_base* base = new_event_base(poll);
  if (base == nullptr) {
    fail(state, "libevent backend not available");
    return;
  }
  std::vector<EventSlot> slots(chain.pairs.size());
  std::vector<event*> events;
  for (size_t i = 0; i < chain.pairs.size(); ++i) {
    slots[i] = EventSlot{&chain, i, base};
    event* ev =
        event_new(base, chain.pairs[i].rd, EV_READ | EV_PERSIST, on_event_readable, &slots[i]);
    event_add(ev, nullptr);
    events.push_back(ev);
  }
  for (auto _ : state) {
    chain.begin();
    event_base_dispatch(base);
  }
  for (event* ev : events) event_free(ev);
  event_base_free(base);
}

// --- libuv: one poll handle per pair.
struct UvSlot {
  uv_poll_t handle;
  Chain* chain;
  size_t idx;
};

void on_uv_readable(uv_poll_t* handle, int status, int /*events*/) {
  UvSlot* slot = reinterpret_cast<UvSlot*>(handle);
  if (status < 0) {
    slot->chain->error = slot->chain->stop = true;
  } else {
    slot->chain->on_readable(slot->idx);
  }
  if (slot->chain->stop) uv_stop(handle->loop);
}

void run_libuv(benchmark::State& state, Chain& chain) {
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<UvSlot> slots(chain.pairs.size());
  for (size_t i = 0; i < chain.pairs.size(); ++i) {
    slots[i].chain = &chain;
    slots[i].idx = i;
    uv_poll_init(&loop, &slots[i].handle, chain.pairs[i].rd);
    uv_poll_start(&slots[i].handle, UV_READABLE, on_uv_readable);
  }
  for (auto _ : state) {
    chain.begin();
    uv_run(&loop, UV_RUN_DEFAULT);
  }
  for (UvSlot& s : slots) uv_close(reinterpret_cast<uv_handle_t*>(&s.handle), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  if (uv_loop_close(&loop) != 0) fail(state, "libuv loop did not close");
}

// --- The floor: poll(2) over a plain array, no registration table at all.
void run_raw(benchmark::State& state, Chain& chain) {
  std::vector<pollfd> fds(chain.pairs.size());
  for (size_t i = 0; i < fds.size(); ++i) fds[i] = pollfd{chain.pairs[i].rd, POLLIN, 0};
  for (auto _ : state) {
    chain.begin();
    while (!chain.stop) {
      int ready = poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        chain.error = true;
        break;
      }
      for (size_t i = 0; i < fds.size() && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        --ready;
        chain.on_readable(i);
        if (chain.stop) break;
      }
    }
  }
}

void chain_bench(benchmark::State& state, Engine engine, size_t n, size_t active) {
  Chain chain;
  if (!make_pairs(chain.pairs, n, true)) {
    fail(state, "socketpair failed (descriptor limit?)");
    return;
  }
  chain.active = active;
  chain.writes = options().tiny ? 50 : 2000;
  switch (engine) {
    case Engine::kTarvex:
      run_tarvex(state, chain);
      break;
    case Engine::kEventPoll:
      run_libevent(state, chain, true);
      break;
    case Engine::kEventEpoll:
      run_libevent(state, chain, false);
      break;
    case Engine::kUv:
      run_libuv(state, chain);
      break;
    case Engine::kRaw:
      run_raw(state, chain);
      break;
  }
  // Every byte written must have been read exactly once.
  char probe;
  for (const Pair& p : chain.pairs) {
    if (::read(p.rd, &probe, 1) != -1) chain.error = true;
  }
  if (chain.error) fail(state, "chain lost or duplicated a byte");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * chain.target);
  state.counters["events"] = static_cast<double>(chain.target);
  close_pairs(chain.pairs);
}

}  // namespace

void register_chain() {
  const bool tiny = options().tiny;
  for (size_t n : {8, 32, 128, 1000}) {
    std::vector<size_t> actives = {1};
    if (std::min<size_t>(n, 100) != 1) actives.push_back(std::min<size_t>(n, 100));
    for (size_t a : actives) {
      for (Engine e : all_engines()) {
        std::string name = std::string("chain/") + engine_name(e) + "/N:" + std::to_string(n) +
                           "/A:" + std::to_string(a);
        auto* b = benchmark::RegisterBenchmark(
            name.c_str(), [=](benchmark::State& st) { chain_bench(st, e, n, a); });
        b->UseRealTime()->Unit(benchmark::kMicrosecond);
        if (tiny) b->Iterations(2);
        if (options().iterations) b->Iterations(options().iterations);
      }
    }
  }
}

}  // namespace bench
