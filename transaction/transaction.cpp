// SPDX-License-Identifier: Apache-2.0
#include <tarvex/transaction.h>

#include "internal/call_stack.h"

namespace {

// One on_trans_canceled() under way on a manager. A hook it calls (start(), a
// callback, a destructor) may call on_trans_canceled() on the same manager
// again, directly or through queue_trans() or cancel_trans(); the nested call
// only sets `again` and the pass under way takes up what it asked for, once
// the hook has returned, reading the queue afresh. So a transaction is started
// once each time it comes to the front, in queue order, and a start() that
// queues a follow-up every time makes a loop, not a recursion.
//
// start() may also finish its transaction at once and the callback may delete
// it; a new transaction can then take both its address and its place at the
// front of the queue. ~Transaction sets `starting_destroyed`, so the pass knows
// the one it started is gone without looking at the queue or the object.
struct ManagerPass {
  const TransactionManager* manager;
  const Transaction* starting = nullptr;  // whose start() runs now, if any
  bool starting_destroyed = false;
  bool again = false;  // on_trans_canceled() was called during the last hook
  // A hook destroyed the manager itself (a connection torn down from a
  // callback): the pass touches nothing of it any more.
  bool manager_destroyed = false;
};

using ManagerPasses = tarvex::internal::CallStack<ManagerPass>;

}  // namespace

Transaction::Transaction(TransactionManager* manager)
    : manager(manager), state(kQueued), result(0), user_data(nullptr), callback(nullptr) {}

Transaction::~Transaction() {
  ManagerPasses::each([this](ManagerPass& pass) {
    if (pass.starting == this) pass.starting_destroyed = true;
  });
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
  ManagerPasses::each([this](ManagerPass& pass) {
    if (pass.manager == this) pass.manager_destroyed = true;
  });
  // While the queue is emptied, a destructor that cancels or queues on this
  // manager finds this frame and starts nothing.
  ManagerPasses::Scope dying(this);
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
  if (ManagerPass* outer =
          ManagerPasses::find([this](const ManagerPass& p) { return p.manager == this; })) {
    outer->again = true;
    return;
  }
  ManagerPasses::Scope scope(this);
  ManagerPass& pass = scope.frame;
  while (!trans_list.empty()) {
    Transaction* t = trans_list.front();
    if (t == nullptr) {
      // Nothing to start or end (the destructor skips such entries too).
      trans_list.pop_front();
      continue;
    }
    if (t->state != Transaction::kQueued) return;
    pass.starting = t;
    pass.starting_destroyed = false;
    pass.again = false;
    const bool started = t->start() == 1;
    pass.starting = nullptr;
    if (pass.manager_destroyed) return;
    if (started) {
      // start() may have finished the transaction at once, and its callback may
      // have deleted it. Only one that still exists and is still at the front is
      // marked; one that start() marked itself keeps its own mark.
      if (!pass.starting_destroyed && !trans_list.empty() && trans_list.front() == t &&
          t->state == Transaction::kQueued) {
        t->state = Transaction::kInFlight;
      }
      // Unless start() asked for the queue to move on (it queued, cancelled or
      // finished something and called for the next start), the started one
      // holds the queue, whether it is still at the front or not.
      if (!pass.again) return;
      continue;
    }
    // A transaction that declined to start has left the queue untouched, so the
    // front entry is still `t`. Any other entry of it goes too: it is ended
    // here, and a second entry would start it again after it was handed on or
    // deleted. What the callback or the destructor asks for is seen by the
    // next turn of the loop anyway.
    trans_list.remove(t);
    if (t->callback != nullptr) {
      t->callback(t->user_data, t);
    } else {
      delete t;
    }
    if (pass.manager_destroyed) return;
  }
}

void TransactionManager::cancel_trans(Transaction* t) {
  trans_list.remove(t);
  if (t != nullptr) t->cancel();
  on_trans_canceled();
}

void TransactionManager::queue_trans(Transaction* t) {
  if (t == nullptr) return;
  trans_list.push_back(t);
  on_trans_canceled();
}

void finish_and_start_next(Transaction* t, unsigned int a, unsigned int b) {
  if (t == nullptr) return;
  TransactionManager* manager = t->manager;  // read first: the callback may delete t
  t->finish(a, b);
  if (manager != nullptr) manager->on_trans_canceled();
}
