// SPDX-License-Identifier: Apache-2.0
// Drives a TransactionManager with transactions whose hooks re-enter it: a
// start() may queue new transactions (with queue_trans, or by appending and
// then calling on_trans_canceled), cancel or finish others, cancel or finish
// itself, and return 1, 0 or -1; a callback may delete its transaction or
// leave it, and queue a new one or move the queue on. The daemon's side (the
// harness) queues, appends, moves the queue on, finishes the one in flight and
// cancels or finishes queued ones.
//
// A reference model replays each step on a plain list of ids, written from the
// manager's contract:
//
//  - a transaction is started only at the front of the queue, in state 0, and
//    once each time it comes there;
//  - on_trans_canceled() called while a call of it is under way (from a hook)
//    only asks that call to go on: nothing is started inside a hook, and the
//    request is taken up after the hook returns, reading the queue afresh;
//  - start() returning 1 marks its transaction in flight when it is still at
//    the front in state 0, and ends the call unless a request came meanwhile;
//    any other result takes every entry of it out of the queue and hands it to
//    its callback, or deletes it when it has none.
//
// After every step the trace of hook calls (start, cancel, callback with the
// state it sees, destruction), the queue and each queued state must be equal.
// Besides the model, every start() checks that no other start() of the
// manager is under way and that its transaction is at the front in state 0.
#include <tarvex/transaction.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

// What a start() does, in order, before it returns its result.
enum Action : uint8_t {
  kQueueNew,     // queue_trans(a new transaction)
  kAppendNew,    // trans_list.push_back(a new transaction), nothing more
  kMoveOn,       // on_trans_canceled()
  kCancelOther,  // cancel_trans(a queued transaction other than this one)
  kFinishOther,  // finish() a queued transaction other than this one
  kFinishSelf,   // finish(), then stop: the callback may have deleted it
  kCancelSelf,   // cancel_trans(this), then stop
  kActionCount
};

enum CallbackAction : uint8_t { kNothing, kCallbackMovesOn, kCallbackQueuesNew };

struct Script {
  int start_result;
  std::vector<std::pair<Action, uint8_t>> actions;  // with a parameter that picks a transaction
  bool has_callback;
  bool callback_deletes;
  CallbackAction callback_action;
};

constexpr int kMaxTransactions = 64;

struct Event {
  char kind;  // S start, C cancel, B callback, D destroyed
  int id;
  int state;  // for B: the state the callback sees
  bool operator==(const Event& o) const { return kind == o.kind && id == o.id && state == o.state; }
};

std::vector<Script> g_scripts;
const Script& script_of(int id) {
  return g_scripts[static_cast<size_t>(id) % g_scripts.size()];
}

// Picks a queued id other than `self` by the parameter, or -1.
template <typename Ids>
int pick_other(const Ids& queue, int self, uint8_t param) {
  std::vector<int> others;
  for (int id : queue) {
    if (id != self) others.push_back(id);
  }
  if (others.empty()) return -1;
  return others[param % others.size()];
}

// --- The real side.

class Txn;
struct Real {
  TransactionManager* manager = nullptr;
  std::map<int, Txn*> live;
  std::set<int> released;  // out of the library's hands; deleted after the step
  std::vector<Event> events;
  int next_id = 0;
  int starts_under_way = 0;

  Txn* make();
  std::vector<int> queue_ids() const;
};
Real g_real;

class Txn : public Transaction {
 public:
  Txn(TransactionManager* m, int id) : Transaction(m), id(id) {
    const Script& s = script_of(id);
    if (s.has_callback) {
      callback = on_callback;
      user_data = &g_real;
    }
    g_real.live[id] = this;
  }
  ~Txn() override {
    g_real.events.push_back(Event{'D', id, 0});
    g_real.live.erase(id);
  }

  int start() override;
  void cancel() override {
    g_real.events.push_back(Event{'C', id, 0});
    g_real.released.insert(id);
  }

  static void on_callback(void* ud, Transaction* t) {
    Real& real = *static_cast<Real*>(ud);
    Txn* self = static_cast<Txn*>(t);
    const int id = self->id;
    const Script& s = script_of(id);
    real.events.push_back(Event{'B', id, t->state});
    if (s.callback_deletes) {
      delete self;
    } else {
      real.released.insert(id);
    }
    if (s.callback_action == kCallbackMovesOn) {
      real.manager->on_trans_canceled();
    } else if (s.callback_action == kCallbackQueuesNew) {
      if (Txn* n = real.make()) real.manager->queue_trans(n);
    }
  }

  const int id;
};

Txn* Real::make() {
  if (next_id >= kMaxTransactions) return nullptr;
  return new Txn(manager, next_id++);
}

std::vector<int> Real::queue_ids() const {
  std::vector<int> ids;
  for (Transaction* t : manager->trans_list) ids.push_back(static_cast<Txn*>(t)->id);
  return ids;
}

Txn* real_txn(int id) {
  auto it = g_real.live.find(id);
  CHECK(it != g_real.live.end());
  return it->second;
}

// finish(); one without a callback is nobody's then, and goes after the step.
void real_finish(Txn* t, unsigned a, unsigned b) {
  const int id = t->id;
  const bool told = script_of(id).has_callback;
  t->finish(a, b);
  if (!told) g_real.released.insert(id);
}

int Txn::start() {
  Real& real = g_real;
  TransactionManager& m = *real.manager;
  CHECK(real.starts_under_way == 0);  // no start() inside another one
  CHECK(!m.trans_list.empty() && m.trans_list.front() == this);
  CHECK(state == kQueued);
  const int my_id = id;
  real.events.push_back(Event{'S', my_id, 0});
  ++real.starts_under_way;
  const Script& s = script_of(my_id);
  for (const auto& [action, param] : s.actions) {
    bool stop = false;
    switch (action) {
      case kQueueNew:
        if (Txn* n = real.make()) m.queue_trans(n);
        break;
      case kAppendNew:
        if (Txn* n = real.make()) m.trans_list.push_back(n);
        break;
      case kMoveOn:
        m.on_trans_canceled();
        break;
      case kCancelOther: {
        int other = pick_other(real.queue_ids(), my_id, param);
        if (other >= 0) m.cancel_trans(real_txn(other));
        break;
      }
      case kFinishOther: {
        int other = pick_other(real.queue_ids(), my_id, param);
        if (other >= 0) real_finish(real_txn(other), param, 0);
        break;
      }
      case kFinishSelf:
        real_finish(this, param, 1);  // may delete this
        stop = true;
        break;
      case kCancelSelf:
        m.cancel_trans(this);
        stop = true;
        break;
      default:
        break;
    }
    if (stop) break;
  }
  --real.starts_under_way;
  return s.start_result;
}

// --- The reference model.

struct ModelTxn {
  int state = 0;
};

struct Model {
  std::list<int> queue;
  std::map<int, ModelTxn> live;
  std::set<int> released;
  std::vector<Event> events;
  int next_id = 0;
  // The call of on_trans_canceled() under way, if any.
  bool in_call = false;
  bool request = false;
  int starting = -1;
  bool starting_destroyed = false;

  int make() {
    if (next_id >= kMaxTransactions) return -1;
    live[next_id] = ModelTxn{};
    return next_id++;
  }
  void destroy(int id) {
    events.push_back(Event{'D', id, 0});
    live.erase(id);
    if (id == starting) starting_destroyed = true;
  }
  void remove_all(int id) { queue.remove(id); }

  void callback(int id) {
    const Script& s = script_of(id);
    events.push_back(Event{'B', id, live[id].state});
    if (s.callback_deletes) {
      destroy(id);
    } else {
      released.insert(id);
    }
    if (s.callback_action == kCallbackMovesOn) {
      on_trans_canceled();
    } else if (s.callback_action == kCallbackQueuesNew) {
      int n = make();
      if (n >= 0) queue_trans(n);
    }
  }
  void finish(int id) {
    live[id].state = 2;
    remove_all(id);  // trans_finished
    if (script_of(id).has_callback) {
      callback(id);
    } else {
      released.insert(id);
    }
  }
  void cancel_trans(int id) {
    remove_all(id);
    events.push_back(Event{'C', id, 0});
    released.insert(id);
    on_trans_canceled();
  }
  void queue_trans(int id) {
    queue.push_back(id);
    on_trans_canceled();
  }

  // Runs the start() script of `id`; returns its result.
  int start(int id) {
    events.push_back(Event{'S', id, 0});
    const Script& s = script_of(id);
    for (const auto& [action, param] : s.actions) {
      bool stop = false;
      switch (action) {
        case kQueueNew: {
          int n = make();
          if (n >= 0) queue_trans(n);
          break;
        }
        case kAppendNew: {
          int n = make();
          if (n >= 0) queue.push_back(n);
          break;
        }
        case kMoveOn:
          on_trans_canceled();
          break;
        case kCancelOther: {
          int other = pick_other(queue, id, param);
          if (other >= 0) cancel_trans(other);
          break;
        }
        case kFinishOther: {
          int other = pick_other(queue, id, param);
          if (other >= 0) finish(other);
          break;
        }
        case kFinishSelf:
          finish(id);
          stop = true;
          break;
        case kCancelSelf:
          cancel_trans(id);
          stop = true;
          break;
        default:
          break;
      }
      if (stop) break;
    }
    return s.start_result;
  }

  void on_trans_canceled() {
    if (in_call) {
      request = true;
      return;
    }
    in_call = true;
    while (!queue.empty()) {
      const int t = queue.front();
      if (live[t].state != 0) break;
      request = false;
      starting = t;
      starting_destroyed = false;
      const int result = start(t);
      starting = -1;
      if (result == 1) {
        if (!starting_destroyed && !queue.empty() && queue.front() == t && live[t].state == 0) {
          live[t].state = 1;
        }
        if (!request) break;
        continue;
      }
      remove_all(t);
      if (script_of(t).has_callback) {
        callback(t);
      } else {
        destroy(t);
      }
    }
    in_call = false;
  }
};

// Deletes what was released during a step, in id order, on both sides.
void settle(Model& model) {
  for (int id : g_real.released) {
    auto it = g_real.live.find(id);
    if (it != g_real.live.end()) delete it->second;
  }
  g_real.released.clear();
  for (int id : model.released) {
    if (model.live.count(id) != 0) model.destroy(id);
  }
  model.released.clear();
}

void compare(const Model& model) {
  CHECK(g_real.events == model.events);
  const std::vector<int> real_queue = g_real.queue_ids();
  CHECK(real_queue == std::vector<int>(model.queue.begin(), model.queue.end()));
  for (int id : real_queue) CHECK(real_txn(id)->state == model.live.at(id).state);
  CHECK(g_real.live.size() == model.live.size());
  CHECK(g_real.next_id == model.next_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider fdp(input, size);
  g_scripts.clear();
  const size_t script_count = fdp.ConsumeIntegralInRange<size_t>(1, 12);
  for (size_t i = 0; i < script_count; ++i) {
    Script s;
    const uint8_t r = fdp.ConsumeIntegral<uint8_t>() % 4;
    s.start_result = r < 2 ? 1 : (r == 2 ? 0 : -1);
    const size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t k = 0; k < n; ++k) {
      auto a = static_cast<Action>(fdp.ConsumeIntegral<uint8_t>() % kActionCount);
      // A start() that does not start must not end itself or leave the queue
      // for the daemon: finishing or cancelling itself belongs to one that does.
      if (s.start_result != 1 && (a == kFinishSelf || a == kCancelSelf)) a = kMoveOn;
      s.actions.emplace_back(a, fdp.ConsumeIntegral<uint8_t>());
    }
    const uint8_t c = fdp.ConsumeIntegral<uint8_t>();
    s.has_callback = c % 5 != 0;
    s.callback_deletes = (c / 5) % 2 == 0;
    s.callback_action = static_cast<CallbackAction>((c / 10) % 3);
    g_scripts.push_back(s);
  }

  Model model;
  g_real = Real{};
  g_real.manager = new TransactionManager;

  int steps = 0;
  while (fdp.remaining_bytes() > 0 && steps++ < 200) {
    const uint8_t op = fdp.ConsumeIntegral<uint8_t>() % 6;
    const uint8_t param = fdp.ConsumeIntegral<uint8_t>();
    TransactionManager& m = *g_real.manager;
    switch (op) {
      case 0:  // the daemon queues a request
        if (Txn* t = g_real.make()) m.queue_trans(t);
        if (int id = model.make(); id >= 0) model.queue_trans(id);
        break;
      case 1:  // appends one without moving the queue on
        if (Txn* t = g_real.make()) m.trans_list.push_back(t);
        if (int id = model.make(); id >= 0) model.queue.push_back(id);
        break;
      case 2:
        m.on_trans_canceled();
        model.on_trans_canceled();
        break;
      case 3:  // the one in flight is done
        if (!m.trans_list.empty() && m.trans_list.front()->state == Transaction::kInFlight) {
          real_finish(static_cast<Txn*>(m.trans_list.front()), param, 2);
        }
        if (!model.queue.empty() && model.live[model.queue.front()].state == 1) {
          model.finish(model.queue.front());
        }
        break;
      case 4: {  // a queued one is cancelled
        int id = pick_other(g_real.queue_ids(), -1, param);
        if (id >= 0) m.cancel_trans(real_txn(id));
        int mid = pick_other(model.queue, -1, param);
        if (mid >= 0) model.cancel_trans(mid);
        break;
      }
      case 5: {  // a queued one is finished without having started
        int id = pick_other(g_real.queue_ids(), -1, param);
        if (id >= 0 && real_txn(id)->state == Transaction::kQueued) {
          real_finish(real_txn(id), param, 3);
        }
        int mid = pick_other(model.queue, -1, param);
        if (mid >= 0 && model.live[mid].state == 0) model.finish(mid);
        break;
      }
    }
    settle(model);
    compare(model);
  }

  // The manager deletes what is still queued, in queue order; the harness
  // what it still holds.
  delete g_real.manager;
  g_real.manager = nullptr;
  std::set<int> model_deleted;
  for (int id : model.queue) {
    if (model_deleted.insert(id).second) model.destroy(id);
  }
  model.queue.clear();
  CHECK(g_real.events == model.events);
  while (!g_real.live.empty()) delete g_real.live.begin()->second;
  CHECK(g_real.live.empty());
  return 0;
}
