// SPDX-License-Identifier: Apache-2.0
#include <tarvex/transaction.h>

namespace {

// A start() under way, recorded per thread, innermost first. A start() may
// finish its transaction at once and the callback may delete it; a new
// transaction can then take both its address and its place at the front of
// the queue. ~Transaction marks the record, so on_trans_canceled() knows the
// one it started is gone without looking at the queue or the object.
struct StartCall {
  const Transaction* transaction;
  bool destroyed;
  StartCall* outer;
};

thread_local StartCall* t_start_calls = nullptr;

class StartCallScope {
 public:
  explicit StartCallScope(const Transaction* t) : call_{t, false, t_start_calls} {
    t_start_calls = &call_;
  }
  ~StartCallScope() { t_start_calls = call_.outer; }
  StartCallScope(const StartCallScope&) = delete;
  StartCallScope& operator=(const StartCallScope&) = delete;
  bool destroyed() const { return call_.destroyed; }

 private:
  StartCall call_;
};

}  // namespace

Transaction::Transaction(TransactionManager* manager)
    : manager(manager), state(kQueued), result(0), user_data(nullptr), callback(nullptr) {}

Transaction::~Transaction() {
  for (StartCall* c = t_start_calls; c != nullptr; c = c->outer) {
    if (c->transaction == this) c->destroyed = true;
  }
}

void Transaction::finish(unsigned int a, unsigned int b) {
  state = kFinished;
  result = static_cast<uint32_t>(a | (b << 16));
  if (manager != nullptr) manager->trans_finished(this);
  // Last step: the callback may delete the transaction.
  if (callback != nullptr) callback(user_data, this);
}

TransactionManager::TransactionManager() {}

TransactionManager::~TransactionManager() {
  // Every entry equal to the one being deleted goes with it, so a pointer
  // queued twice is deleted once.
  while (!trans_list.empty()) {
    Transaction* t = trans_list.front();
    trans_list.remove(t);
    delete t;
  }
}

void TransactionManager::trans_finished(Transaction* t) {
  trans_list.remove(t);
}

void TransactionManager::on_trans_canceled() {
  while (!trans_list.empty()) {
    Transaction* t = trans_list.front();
    if (t->state != Transaction::kQueued) return;
    bool started;
    bool destroyed;
    {
      StartCallScope scope(t);
      started = t->start() == 1;
      destroyed = scope.destroyed();
    }
    if (started) {
      // start() may have finished the transaction at once, and its callback may
      // have deleted it. Only one that still exists and is still at the front is
      // marked; one that start() marked itself keeps its own mark.
      if (!destroyed && !trans_list.empty() && trans_list.front() == t &&
          t->state == Transaction::kQueued) {
        t->state = Transaction::kInFlight;
      }
      return;
    }
    // A transaction that declined to start has left the queue untouched, so the
    // front entry is still `t`. Any other entry of it goes too: it is ended
    // here, and a second entry would start it again after it was handed on or
    // deleted.
    trans_list.remove(t);
    if (t->callback != nullptr) {
      t->callback(t->user_data, t);
    } else {
      delete t;
    }
  }
}

void TransactionManager::cancel_trans(Transaction* t) {
  trans_list.remove(t);
  t->cancel();
  on_trans_canceled();
}

void TransactionManager::queue_trans(Transaction* t) {
  trans_list.push_back(t);
  on_trans_canceled();
}
