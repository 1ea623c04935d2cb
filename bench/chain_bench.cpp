// SPDX-License-Identifier: Apache-2.0
// The classic event-loop benchmark: N socket pairs, A of them seeded with one
// byte. Each readable event reads one byte and, while writes are left, writes
// one byte into the next pair (the last feeds the first). One iteration ends
// when every byte written has been read again, so the pairs are empty for the
// next. The figure is wall time per readable event.
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>

#include <event2/event.h>
#include <poll.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "looper_engines.h"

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

// Every engine's round: seed the chain, run the loop until every byte written
// has been read again.
class ChainRound : public Round {
 public:
  ChainRound(size_t n, size_t active) {
    if (!make_pairs(chain.pairs, n, true)) {
      error = "socketpair failed (descriptor limit?)";
      return;
    }
    chain.active = active;
    chain.writes = options().tiny ? 50 : 2000;
    units = static_cast<double>(chain.writes + static_cast<long>(active));
  }
  ~ChainRound() override { close_pairs(chain.pairs); }

  int64_t run() override {
    int64_t t0 = now_ns();
    chain.begin();
    loop();
    int64_t t1 = now_ns();
    if (chain.error) error = "chain lost or duplicated a byte";
    return t1 - t0;
  }
  void finish() override {
    char probe;
    for (const Pair& p : chain.pairs) {
      if (::read(p.rd, &probe, 1) != -1) error = "bytes were left in the chain";
    }
  }

 protected:
  virtual void loop() = 0;
  Chain chain;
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

class TarvexChain : public ChainRound {
 public:
  TarvexChain(size_t n, size_t active) : ChainRound(n, active) {
    if (!error.empty()) return;
    for (size_t i = 0; i < chain.pairs.size(); ++i) {
      loop_.add(new ChainHandler(&chain, i, &loop_.mux));
    }
  }

 private:
  void loop() override { loop_.run(); }
  TarvexLoop<ChainHandler> loop_;
};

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

class EventChain : public ChainRound {
 public:
  EventChain(size_t n, size_t active, bool poll) : ChainRound(n, active) {
    if (!error.empty()) return;
    base_ = new_event_base(poll);
    if (base_ == nullptr) {
      error = "libevent backend not available";
      return;
    }
    slots_.resize(chain.pairs.size());
    for (size_t i = 0; i < chain.pairs.size(); ++i) {
      slots_[i] = EventSlot{&chain, i, base_};
      event* ev =
          event_new(base_, chain.pairs[i].rd, EV_READ | EV_PERSIST, on_event_readable, &slots_[i]);
      event_add(ev, nullptr);
      events_.push_back(ev);
    }
  }
  ~EventChain() override {
    for (event* ev : events_) event_free(ev);
    if (base_ != nullptr) event_base_free(base_);
  }

 private:
  void loop() override { event_base_dispatch(base_); }
  event_base* base_ = nullptr;
  std::vector<EventSlot> slots_;
  std::vector<event*> events_;
};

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

class UvChain : public ChainRound {
 public:
  UvChain(size_t n, size_t active) : ChainRound(n, active), slots_(n) {
    uv_loop_init(&loop_);
    if (!error.empty()) return;
    for (size_t i = 0; i < chain.pairs.size(); ++i) {
      slots_[i].chain = &chain;
      slots_[i].idx = i;
      uv_poll_init(&loop_, &slots_[i].handle, chain.pairs[i].rd);
      uv_poll_start(&slots_[i].handle, UV_READABLE, on_uv_readable);
      started_ = i + 1;
    }
  }
  ~UvChain() override {
    for (size_t i = 0; i < started_; ++i) {
      uv_close(reinterpret_cast<uv_handle_t*>(&slots_[i].handle), nullptr);
    }
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }

 private:
  void loop() override { uv_run(&loop_, UV_RUN_DEFAULT); }
  uv_loop_t loop_;
  std::vector<UvSlot> slots_;
  size_t started_ = 0;
};

// --- The floor: poll(2) over a plain array, no registration table at all.
class RawChain : public ChainRound {
 public:
  RawChain(size_t n, size_t active) : ChainRound(n, active) {
    for (const Pair& p : chain.pairs) fds_.push_back(pollfd{p.rd, POLLIN, 0});
  }

 private:
  void loop() override {
    pollfd* fds = fds_.data();
    const size_t n = fds_.size();
    while (!chain.stop) {
      int ready = poll(fds, n, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        chain.error = true;
        break;
      }
      for (size_t i = 0; i < n && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        --ready;
        chain.on_readable(i);
        if (chain.stop) break;
      }
    }
  }
  std::vector<pollfd> fds_;
};

// --- Android's Looper: addFd with a callback per pair, pollOnce.
class LooperChain : public ChainRound {
 public:
  LooperChain(size_t n, size_t active, std::unique_ptr<LooperLoop> looper)
      : ChainRound(n, active), looper_(std::move(looper)) {
    ends_.reserve(chain.pairs.size());  // each callback keeps a pointer to its entry
    for (size_t i = 0; i < chain.pairs.size(); ++i) {
      ends_.push_back(End{&chain, i});
      looper_->add_input(chain.pairs[i].rd, on_input, &ends_.back());
    }
  }

 private:
  struct End {
    Chain* chain;
    size_t idx;
  };
  static void on_input(void* arg) {
    auto* e = static_cast<End*>(arg);
    if (!e->chain->stop) e->chain->on_readable(e->idx);
  }
  void loop() override {
    while (!chain.stop) looper_->poll_once(-1);
  }
  std::unique_ptr<LooperLoop> looper_;
  std::vector<End> ends_;
};

std::unique_ptr<Round> make_looper_chain(size_t n, size_t a) {
  std::unique_ptr<LooperLoop> looper = LooperLoop::make();
  if (looper == nullptr) return nullptr;
  return std::unique_ptr<Round>(new LooperChain(n, a, std::move(looper)));
}

}  // namespace

void register_chain() {
  bool first = true;
  for (size_t n : {8, 32, 128, 1000, 8000}) {
    // One active, and (up to 8000) min(N, 100) active; N = 128 also all.
    std::vector<size_t> actives = {1};
    if (n < 8000) actives.push_back(std::min<size_t>(n, 100));
    if (n == 128) actives.push_back(n);
    for (size_t a : actives) {
      register_workload(WorkloadSetup{
          "chain", "N:" + std::to_string(n) + "/A:" + std::to_string(a),
          [n, a](Engine e) {
            if (e == Engine::kLooper) return make_looper_chain(n, a);
            return make_engine_round<TarvexChain, EventChain, UvChain, RawChain>(e, n, a);
          },
          0, first, true, false, n < 8000});
      first = false;
    }
  }
}

}  // namespace bench
