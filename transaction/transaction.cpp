#include "transaction.h"

Transaction::Transaction(TransactionManager* manager)
    : manager(manager), state(kQueued), result(0), user_data(nullptr), callback(nullptr) {}

Transaction::~Transaction() {}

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
    if (t->start() == 1) {
      // start() may have finished the transaction at once, and its callback may
      // have deleted it. Only a transaction still at the front is known to be
      // alive; one that start() marked itself keeps its own mark.
      if (!trans_list.empty() && trans_list.front() == t && t->state == Transaction::kQueued) {
        t->state = Transaction::kInFlight;
      }
      return;
    }
    // A transaction that declined to start has left the queue untouched, so the
    // front entry is still `t`.
    trans_list.pop_front();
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
