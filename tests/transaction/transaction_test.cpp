// SPDX-License-Identifier: Apache-2.0
#include <tarvex/transaction.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Events = std::vector<std::string>;

// A transaction that records what is done to it. start() returns
// `start_result` and may run an extra action first.
class TestTransaction : public Transaction {
 public:
  TestTransaction(TransactionManager* manager, Events* events, std::string name,
                  int start_result = 1)
      : Transaction(manager), events(events), name(std::move(name)), start_result(start_result) {}
  ~TestTransaction() override { events->push_back(name + ":deleted"); }

  int start() override {
    events->push_back(name + ":start");
    ++starts;
    const int r = start_result;  // on_start may delete this transaction
    if (on_start) on_start(this);
    return r;
  }
  void cancel() override { events->push_back(name + ":cancel"); }

  Events* events;
  std::string name;
  int start_result;
  int starts = 0;
  std::function<void(TestTransaction*)> on_start;
};

// A manager that records calls of its two hooks, then does what the base does.
class RecordingManager : public TransactionManager {
 public:
  explicit RecordingManager(Events* events) : events(events) {}
  void trans_finished(Transaction* t) override {
    events->push_back(static_cast<TestTransaction*>(t)->name + ":trans_finished");
    TransactionManager::trans_finished(t);
  }
  void on_trans_canceled() override {
    events->push_back("on_trans_canceled");
    TransactionManager::on_trans_canceled();
  }
  Events* events;
};

// Callback context: where to record, and whether to delete the transaction.
struct CallbackContext {
  Events* events;
  bool delete_it = false;
};

void record_callback(void* user_data, Transaction* t) {
  auto* ctx = static_cast<CallbackContext*>(user_data);
  auto* tt = static_cast<TestTransaction*>(t);
  ctx->events->push_back(tt->name + ":callback state=" + std::to_string(t->state));
  if (ctx->delete_it) delete t;
}

TEST(TransactionTest, Constructor_ClearsStateResultAndCallback) {
  Events events;
  TestTransaction t(nullptr, &events, "t");
  EXPECT_EQ(t.manager, nullptr);
  EXPECT_EQ(t.state, Transaction::kQueued);
  EXPECT_EQ(t.result, 0U);
  EXPECT_EQ(t.user_data, nullptr);
  EXPECT_EQ(t.callback, nullptr);
}

TEST(TransactionTest, Finish_SetsFieldsThenTellsManagerBeforeCallback) {
  Events events;
  RecordingManager manager(&events);
  CallbackContext ctx{&events};
  auto* t = new TestTransaction(&manager, &events, "t");
  t->callback = record_callback;
  t->user_data = &ctx;
  manager.trans_list.push_back(t);

  t->finish(3, 1);

  EXPECT_EQ(t->state, Transaction::kFinished);
  EXPECT_EQ(t->result, 3U | (1U << 16));
  EXPECT_TRUE(manager.trans_list.empty());
  EXPECT_EQ(events, (Events{"t:trans_finished", "t:callback state=2"}));
  delete t;
}

TEST(TransactionTest, Finish_PacksResultIn32Bits) {
  struct Case {
    unsigned int a, b;
    uint32_t result;
  } cases[] = {
      {0, 0, 0},
      {0xFFFF, 0xFFFF, 0xFFFFFFFFU},
      {0x12345, 0x1, 0x00012345U | 0x00010000U},  // a's high bits OR into b's field
      {0x30000, 0x4, 0x00070000U},
      {0x5, 0x12345, 0x23450005U},  // b's bits above 15 are shifted out
      {0xFFFFFFFF, 0, 0xFFFFFFFFU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    Events events;
    TestTransaction t(nullptr, &events, "t");
    t.finish(c.a, c.b);
    EXPECT_EQ(t.result, c.result);
  }
}

TEST(TransactionTest, Finish_WithoutManager_OnlySetsFieldsAndCallsCallback) {
  Events events;
  CallbackContext ctx{&events};
  TestTransaction t(nullptr, &events, "t");
  t.callback = record_callback;
  t.user_data = &ctx;
  t.finish(1, 2);
  EXPECT_EQ(events, (Events{"t:callback state=2"}));
  EXPECT_EQ(t.result, 1U | (2U << 16));
}

TEST(TransactionTest, Finish_CallbackMayDeleteTheTransaction) {
  Events events;
  RecordingManager manager(&events);
  CallbackContext ctx{&events, true};
  auto* t = new TestTransaction(&manager, &events, "t");
  t->callback = record_callback;
  t->user_data = &ctx;
  manager.trans_list.push_back(t);

  t->finish(0, 0);  // a sanitizer build catches any touch after the callback

  EXPECT_EQ(events, (Events{"t:trans_finished", "t:callback state=2", "t:deleted"}));
  EXPECT_TRUE(manager.trans_list.empty());
}

TEST(TransactionManagerTest, OnTransCanceled_WithEmptyQueueOrFinishedFront_DoesNothing) {
  Events events;
  TransactionManager manager;
  manager.on_trans_canceled();
  EXPECT_TRUE(manager.trans_list.empty());

  auto* t = new TestTransaction(&manager, &events, "t");
  t->state = Transaction::kFinished;
  manager.trans_list.push_back(t);
  manager.on_trans_canceled();
  EXPECT_EQ(t->starts, 0);
  ASSERT_EQ(manager.trans_list.size(), 1U);
  EXPECT_EQ(manager.trans_list.front(), t);
}

TEST(TransactionManagerTest, OnTransCanceled_StartsOnlyTheFrontAndMarksItInFlight) {
  Events events;
  TransactionManager manager;
  auto* a = new TestTransaction(&manager, &events, "a");
  auto* b = new TestTransaction(&manager, &events, "b");
  manager.trans_list.push_back(a);
  manager.trans_list.push_back(b);

  manager.on_trans_canceled();
  EXPECT_EQ(a->state, Transaction::kInFlight);
  EXPECT_EQ(b->state, Transaction::kQueued);

  // A second call finds the front in flight and starts nothing again.
  manager.on_trans_canceled();
  EXPECT_EQ(a->starts, 1);
  EXPECT_EQ(b->starts, 0);
  EXPECT_EQ(events, (Events{"a:start"}));
}

TEST(TransactionManagerTest, OnTransCanceled_KeepsAStateThatStartSetItself) {
  Events events;
  TransactionManager manager;
  auto* t = new TestTransaction(&manager, &events, "t");
  t->on_start = [](TestTransaction* self) { self->state = 7; };
  manager.trans_list.push_back(t);
  manager.on_trans_canceled();
  EXPECT_EQ(t->state, 7);
}

TEST(TransactionManagerTest, OnTransCanceled_EndsDecliningTransactionsInQueueOrder) {
  Events events;
  CallbackContext ctx{&events, true};
  TransactionManager manager;
  for (const char* name : {"a", "b", "c"}) {
    auto* t = new TestTransaction(&manager, &events, name, 0);
    if (std::string(name) != "c") {
      t->callback = record_callback;
      t->user_data = &ctx;
    }
    manager.trans_list.push_back(t);
  }

  manager.on_trans_canceled();

  EXPECT_EQ(events, (Events{"a:start", "a:callback state=0", "a:deleted", "b:start",
                            "b:callback state=0", "b:deleted", "c:start", "c:deleted"}));
  EXPECT_TRUE(manager.trans_list.empty());
}

TEST(TransactionManagerTest, OnTransCanceled_CallbackSeesStateAsStartLeftIt) {
  Events events;
  CallbackContext ctx{&events, true};
  TransactionManager manager;
  auto* t = new TestTransaction(&manager, &events, "t", -1);
  t->on_start = [](TestTransaction* self) { self->state = 5; };
  t->callback = record_callback;
  t->user_data = &ctx;
  manager.trans_list.push_back(t);

  manager.on_trans_canceled();

  EXPECT_EQ(events, (Events{"t:start", "t:callback state=5", "t:deleted"}));
}

TEST(TransactionManagerTest, OnTransCanceled_StopsAtTheFirstThatStartsAfterDecliningOnes) {
  Events events;
  TransactionManager manager;
  auto* a = new TestTransaction(&manager, &events, "a", 0);
  auto* b = new TestTransaction(&manager, &events, "b", 1);
  auto* c = new TestTransaction(&manager, &events, "c", 1);
  manager.trans_list = {a, b, c};

  manager.on_trans_canceled();

  EXPECT_EQ(events, (Events{"a:start", "a:deleted", "b:start"}));
  EXPECT_EQ(manager.trans_list, (std::list<Transaction*>{b, c}));
  EXPECT_EQ(b->state, Transaction::kInFlight);
}

TEST(TransactionManagerTest, OnTransCanceled_SeesTransactionsThatACallbackAppends) {
  Events events;
  TransactionManager manager;
  struct Ctx {
    Events* events;
    TransactionManager* manager;
    TestTransaction* next;
  } ctx{&events, &manager, nullptr};
  ctx.next = new TestTransaction(&manager, &events, "next");
  auto* t = new TestTransaction(&manager, &events, "t", 0);
  t->user_data = &ctx;
  t->callback = [](void* ud, Transaction* done) {
    auto* c = static_cast<Ctx*>(ud);
    c->manager->trans_list.push_back(c->next);
    delete done;
  };
  manager.trans_list.push_back(t);

  manager.on_trans_canceled();

  EXPECT_EQ(events, (Events{"t:start", "t:deleted", "next:start"}));
  EXPECT_EQ(ctx.next->state, Transaction::kInFlight);
}

TEST(TransactionManagerTest, OnTransCanceled_StartThatFinishesAtOnceAndIsDeletedIsNotTouched) {
  Events events;
  TransactionManager manager;
  CallbackContext ctx{&events, true};
  auto* t = new TestTransaction(&manager, &events, "t", 1);
  t->callback = record_callback;
  t->user_data = &ctx;
  t->on_start = [](TestTransaction* self) { self->finish(4, 0); };
  auto* next = new TestTransaction(&manager, &events, "next");
  manager.trans_list = {t, next};

  manager.on_trans_canceled();  // a sanitizer build catches a touch of the deleted one

  EXPECT_EQ(events, (Events{"t:start", "t:callback state=2", "t:deleted"}));
  // The next one is neither started nor wrongly marked in flight.
  ASSERT_EQ(manager.trans_list, (std::list<Transaction*>{next}));
  EXPECT_EQ(next->state, Transaction::kQueued);
  manager.on_trans_canceled();
  EXPECT_EQ(next->starts, 1);
  EXPECT_EQ(next->state, Transaction::kInFlight);
}

TEST(TransactionManagerTest,
     OnTransCanceled_StartFinishedAtOnceAndReplacedAtItsAddress_LeavesNewOneQueued) {
  // The callback of a transaction that start() finished at once deletes it, and
  // a new transaction takes the same storage (as an allocator may hand it out
  // again) and the front of the queue. The new one was never started: it must
  // not be marked in flight, or it would never start.
  Events events;
  TransactionManager manager;
  auto* t = new TestTransaction(&manager, &events, "t", 1);
  t->callback = [](void*, Transaction* done) {
    auto* old = static_cast<TestTransaction*>(done);
    TransactionManager* m = old->manager;
    Events* ev = old->events;
    old->~TestTransaction();
    auto* fresh = new (static_cast<void*>(old)) TestTransaction(m, ev, "fresh", 1);
    m->trans_list.push_front(fresh);
  };
  t->on_start = [](TestTransaction* self) { self->finish(0, 0); };
  manager.trans_list = {t};

  manager.on_trans_canceled();

  ASSERT_EQ(manager.trans_list.size(), 1U);
  auto* fresh = static_cast<TestTransaction*>(manager.trans_list.front());
  ASSERT_EQ(static_cast<void*>(fresh), static_cast<void*>(t));
  EXPECT_EQ(fresh->name, "fresh");
  EXPECT_EQ(fresh->starts, 0);
  EXPECT_EQ(fresh->state, Transaction::kQueued);
  manager.on_trans_canceled();
  EXPECT_EQ(fresh->starts, 1);
  EXPECT_EQ(fresh->state, Transaction::kInFlight);
  EXPECT_EQ(events, (Events{"t:start", "t:deleted", "fresh:start"}));
}

TEST(TransactionManagerTest, CallsFromInsideStart_TakeEffectOnceStartHasReturned) {
  // The queue holds a and c (and b between them where b is cancelled). a's
  // start() queues b, cancels it, or finishes at once and moves the queue on.
  // a is started once; what its start() asked for is done after start() has
  // returned ("a:returned"), in queue order.
  using Inside = std::function<void(TransactionManager&, TestTransaction*, TestTransaction*)>;
  struct Case {
    const char* name;
    int start_result;
    bool b_queued;  // b sits between a and c from the outset
    Inside inside;
    Events events;
    std::vector<std::string> queue;  // names left in the queue
  };
  const Case cases[] = {
      {"queue_trans of a follow-up",
       1,
       false,
       [](TransactionManager& m, TestTransaction*, TestTransaction* b) { m.queue_trans(b); },
       {"a:start", "a:returned"},
       {"a", "c", "b"}},
      {"follow-up appended, then on_trans_canceled",
       1,
       false,
       [](TransactionManager& m, TestTransaction*, TestTransaction* b) {
         m.trans_list.push_back(b);
         m.on_trans_canceled();
       },
       {"a:start", "a:returned"},
       {"a", "c", "b"}},
      {"cancel_trans of the one behind",
       1,
       true,
       [](TransactionManager& m, TestTransaction*, TestTransaction* b) { m.cancel_trans(b); },
       {"a:start", "b:cancel", "a:returned"},
       {"a", "c"}},
      {"finishes at once, then on_trans_canceled",
       1,
       false,
       [](TransactionManager& m, TestTransaction* a, TestTransaction*) {
         a->finish(0, 0);
         m.on_trans_canceled();
       },
       {"a:start", "a:returned", "c:start"},
       {"c"}},
      {"declines after queuing a follow-up",
       0,
       false,
       [](TransactionManager& m, TestTransaction*, TestTransaction* b) { m.queue_trans(b); },
       {"a:start", "a:returned", "a:deleted", "c:start"},
       {"c", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    TransactionManager manager;
    auto* a = new TestTransaction(&manager, &events, "a", c.start_result);
    auto* b = new TestTransaction(&manager, &events, "b");
    auto* third = new TestTransaction(&manager, &events, "c");
    manager.trans_list = {a, third};
    if (c.b_queued) manager.trans_list = {a, b, third};
    a->on_start = [&manager, &c, b](TestTransaction* self) {
      if (self->starts == 1) c.inside(manager, self, b);
      self->events->push_back(self->name + ":returned");
    };

    manager.on_trans_canceled();

    EXPECT_EQ(events, c.events);
    std::vector<std::string> queue;
    for (Transaction* t : manager.trans_list) {
      queue.push_back(static_cast<TestTransaction*>(t)->name);
    }
    EXPECT_EQ(queue, c.queue);
    ASSERT_FALSE(manager.trans_list.empty());
    EXPECT_EQ(manager.trans_list.front()->state, Transaction::kInFlight);
    // What is still queued goes with the manager; the rest is deleted here.
    auto queued = [&manager](Transaction* t) {
      return std::find(manager.trans_list.begin(), manager.trans_list.end(), t) !=
             manager.trans_list.end();
    };
    if (c.start_result == 1) {
      EXPECT_EQ(a->starts, 1);
      if (!queued(a)) delete a;
    }
    if (!queued(b)) delete b;
  }
}

// A chain of transactions each of which queues the next one: from start(),
// finishing at once, or from its callback after declining. `depth` counts the
// chain's hooks under way.
constexpr int kChainLength = 100000;

struct Chain {
  TransactionManager manager;
  bool decline = false;
  int depth = 0;
  int max_depth = 0;
  int started = 0;
  bool in_order = true;

  // False when a hook runs inside another: the fault itself, and going on
  // would recurse without end.
  bool enter() {
    max_depth = std::max(max_depth, ++depth);
    return depth == 1;
  }
  void leave() { --depth; }
  void queue_after(int index);
};

class ChainLink : public Transaction {
 public:
  ChainLink(Chain* chain, int index) : Transaction(&chain->manager), index(index) {
    user_data = chain;
    callback = [](void* ud, Transaction* t) {
      auto* chain = static_cast<Chain*>(ud);
      if (chain->decline) {
        if (chain->enter()) chain->queue_after(static_cast<ChainLink*>(t)->index);
        chain->leave();
      }
      delete t;
    };
  }
  int start() override {
    auto* chain = static_cast<Chain*>(user_data);
    const bool outermost = chain->enter();
    if (outermost) {
      chain->in_order = chain->in_order && index == chain->started;
      ++chain->started;
      if (!chain->decline) chain->queue_after(index);
    }
    chain->leave();
    if (chain->decline) return 0;
    if (outermost) finish(0, 0);  // the callback deletes it
    return 1;
  }
  void cancel() override {}

  const int index;
};

void Chain::queue_after(int index) {
  if (index + 1 < kChainLength) manager.queue_trans(new ChainLink(this, index + 1));
}

TEST(TransactionManagerTest, HooksThatQueueAFollowUpEachTime_RunAHundredThousandWithoutNesting) {
  // They run one after another inside the first queue_trans(), never one hook
  // inside another: a recursion would overflow the stack long before the end.
  for (bool decline : {false, true}) {
    SCOPED_TRACE(decline ? "declines, the callback queues" : "start() queues, finishes at once");
    Chain chain;
    chain.decline = decline;
    chain.manager.queue_trans(new ChainLink(&chain, 0));
    EXPECT_EQ(chain.max_depth, 1);
    EXPECT_EQ(chain.started, kChainLength);
    EXPECT_TRUE(chain.in_order);
    EXPECT_TRUE(chain.manager.trans_list.empty());
  }
}

TEST(TransactionManagerTest, QueueOrder_EachFinishLetsTheNextStart) {
  Events events;
  TransactionManager manager;
  std::vector<TestTransaction*> ts;
  for (const char* name : {"a", "b", "c"}) {
    ts.push_back(new TestTransaction(&manager, &events, name));
    manager.queue_trans(ts.back());
  }
  EXPECT_EQ(events, (Events{"a:start"}));

  for (TestTransaction* t : ts) {
    ASSERT_EQ(manager.trans_list.front(), t);
    EXPECT_EQ(t->state, Transaction::kInFlight);
    t->finish(0, 0);
    manager.on_trans_canceled();
    delete t;
  }
  EXPECT_TRUE(manager.trans_list.empty());
  EXPECT_EQ(events,
            (Events{"a:start", "b:start", "a:deleted", "c:start", "b:deleted", "c:deleted"}));
}

TEST(TransactionManagerTest, QueueTrans_OnIdleQueue_StartsAtOnce) {
  Events events;
  TransactionManager manager;
  auto* t = new TestTransaction(&manager, &events, "t");
  manager.queue_trans(t);
  EXPECT_EQ(t->starts, 1);
  EXPECT_EQ(manager.trans_list, (std::list<Transaction*>{t}));
}

TEST(TransactionManagerTest, CancelTrans_RemovesThenCancelsThenMovesTheQueueOn) {
  Events events;
  RecordingManager manager(&events);
  auto* a = new TestTransaction(&manager, &events, "a");
  auto* b = new TestTransaction(&manager, &events, "b");
  manager.trans_list = {a, b};
  manager.TransactionManager::on_trans_canceled();
  events.clear();

  manager.cancel_trans(a);

  EXPECT_EQ(events, (Events{"a:cancel", "on_trans_canceled", "b:start"}));
  EXPECT_EQ(manager.trans_list, (std::list<Transaction*>{b}));
  EXPECT_EQ(a->state, Transaction::kInFlight);  // cancel_trans leaves state alone
  delete a;
}

TEST(TransactionManagerTest, CancelTrans_OnAPointerNotQueued_StillCancelsAndMovesOn) {
  Events events;
  RecordingManager manager(&events);
  TestTransaction stray(&manager, &events, "stray");
  auto* queued = new TestTransaction(&manager, &events, "q");
  manager.trans_list.push_back(queued);

  manager.cancel_trans(&stray);

  EXPECT_EQ(events, (Events{"stray:cancel", "on_trans_canceled", "q:start"}));
  EXPECT_EQ(manager.trans_list, (std::list<Transaction*>{queued}));
}

TEST(TransactionManagerTest, NullPointers_AreNeverCalledAndTheQueueMovesOnPastThem) {
  Events events;
  RecordingManager manager(&events);
  auto* a = new TestTransaction(&manager, &events, "a");
  manager.queue_trans(nullptr);
  EXPECT_TRUE(manager.trans_list.empty()) << "nothing is queued for a null pointer";
  // A null entry put in the list directly, in front of a real one.
  manager.trans_list = {nullptr, a, nullptr};
  manager.cancel_trans(nullptr);
  EXPECT_EQ(events, (Events{"on_trans_canceled", "a:start"}));
  EXPECT_EQ(manager.trans_list, (std::list<Transaction*>{a}));
  manager.trans_list.push_front(nullptr);
  events.clear();
  manager.TransactionManager::on_trans_canceled();
  EXPECT_EQ(manager.trans_list, (std::list<Transaction*>{a})) << "a stays in flight";
  EXPECT_TRUE(events.empty());
}

TEST(TransactionManagerTest, APointerQueuedTwice_IsRemovedInBothPlacesByOneCall) {
  Events events;
  struct Case {
    const char* name;
    std::function<void(TransactionManager&, Transaction*)> remove;
  } cases[] = {
      {"trans_finished", [](TransactionManager& m, Transaction* t) { m.trans_finished(t); }},
      {"cancel_trans", [](TransactionManager& m, Transaction* t) { m.cancel_trans(t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionManager manager;
    TestTransaction twice(&manager, &events, "twice");
    TestTransaction other(&manager, &events, "other");
    twice.state = other.state = Transaction::kFinished;  // nothing gets started
    manager.trans_list = {&twice, &other, &twice};
    c.remove(manager, &twice);
    EXPECT_EQ(manager.trans_list, (std::list<Transaction*>{&other}));
    manager.trans_list.clear();
  }
}

TEST(TransactionManagerTest, OnTransCanceled_APointerQueuedTwiceThatDeclines_IsEndedOnce) {
  // Ending a transaction that declined takes every entry of it out of the
  // queue: a second entry would start it again, tell its callback again, or
  // reach it after it was deleted.
  for (bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback ? "with a callback" : "deleted");
    Events events;
    CallbackContext ctx{&events};
    TransactionManager manager;
    auto* twice = new TestTransaction(&manager, &events, "twice", 0);
    if (with_callback) {
      twice->callback = record_callback;
      twice->user_data = &ctx;
    }
    auto* next = new TestTransaction(&manager, &events, "next", 1);
    manager.trans_list = {twice, twice, next, twice};

    manager.on_trans_canceled();

    EXPECT_EQ(manager.trans_list, (std::list<Transaction*>{next}));
    EXPECT_EQ(next->state, Transaction::kInFlight);
    if (with_callback) {
      EXPECT_EQ(twice->starts, 1);
      EXPECT_EQ(events, (Events{"twice:start", "twice:callback state=0", "next:start"}));
      delete twice;
    } else {
      EXPECT_EQ(events, (Events{"twice:start", "twice:deleted", "next:start"}));
    }
  }
}

TEST(TransactionManagerTest, Destructor_DeletesQueuedTransactionsWithoutCallbacks) {
  Events events;
  CallbackContext ctx{&events};
  {
    TransactionManager manager;
    auto* a = new TestTransaction(&manager, &events, "a");
    auto* b = new TestTransaction(&manager, &events, "b");
    a->callback = b->callback = record_callback;
    a->user_data = b->user_data = &ctx;
    // b is queued twice and a null entry sits in between: each transaction is
    // deleted once and the null is skipped.
    manager.trans_list = {a, b, nullptr, b};
    manager.on_trans_canceled();
    events.clear();
  }
  EXPECT_EQ(events, (Events{"a:deleted", "b:deleted"}));
}

TEST(TransactionManagerTest, ManagerDestroyedFromItsOwnHooks_IsTouchedNoMoreAndStartsNothing) {
  // A connection that owns its manager is torn down from a transaction's hook
  // ("request failed, drop the client"): the pass under way must not read the
  // freed queue (ASan and valgrind report it), and the destruction must not
  // start what is still queued.
  struct Case {
    const char* what;
    int start_result;
    bool finish_in_start;
  };
  const Case cases[] = {
      {"the callback of a declined transaction", 0, false},
      {"the callback of a transaction that start() finished at once", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events events;
    auto* manager = new TransactionManager;
    auto* a = new TestTransaction(manager, &events, "a", c.start_result);
    auto* b = new TestTransaction(manager, &events, "b");
    a->user_data = manager;
    a->callback = [](void* m, Transaction* t) {
      delete t;
      delete static_cast<TransactionManager*>(m);
    };
    if (c.finish_in_start) a->on_start = [](TestTransaction* t) { t->finish(0, 0); };
    manager->trans_list = {a, b};
    manager->on_trans_canceled();
    EXPECT_EQ(events, (Events{"a:start", "a:deleted", "b:deleted"}));
  }

  // A queued transaction whose destructor withdraws another one (a parent and
  // its child) while the manager is destroyed: nothing else is started.
  Events events;
  {
    TransactionManager manager;
    auto* child = new TestTransaction(&manager, &events, "child");
    struct Parent : TestTransaction {
      using TestTransaction::TestTransaction;
      ~Parent() override {
        manager->cancel_trans(child);
        delete child;
      }
      Transaction* child = nullptr;
    };
    auto* parent = new Parent(&manager, &events, "parent");
    parent->child = child;
    auto* last = new TestTransaction(&manager, &events, "last");
    manager.trans_list = {parent, child, last};
    events.clear();
  }
  EXPECT_EQ(events, (Events{"child:cancel", "child:deleted", "parent:deleted", "last:deleted"}));
}

}  // namespace

namespace {

// The callback deletes the transaction and, in one case, also moves the queue
// on itself: the next one still starts exactly once.
TEST(FinishAndStartNextTest, EndsTheFrontThenStartsTheNextOnce) {
  for (bool callback_moves_on : {false, true}) {
    SCOPED_TRACE(callback_moves_on ? "callback moves the queue on too" : "callback only deletes");
    Events events;
    RecordingManager manager(&events);
    auto* a = new TestTransaction(&manager, &events, "a");
    auto* b = new TestTransaction(&manager, &events, "b");
    struct Ctx {
      Events* events;
      TransactionManager* manager;
      bool moves_on;
    } ctx{&events, &manager, callback_moves_on};
    a->user_data = &ctx;
    a->callback = [](void* p, Transaction* t) {
      auto* c = static_cast<Ctx*>(p);
      c->events->push_back("a:callback");
      delete t;
      if (c->moves_on) c->manager->on_trans_canceled();
    };
    manager.queue_trans(a);
    manager.queue_trans(b);
    events.clear();

    finish_and_start_next(a, 1, 2);

    EXPECT_EQ(b->starts, 1);
    EXPECT_EQ(manager.trans_list, (std::list<Transaction*>{b}));
    Events expected{"a:trans_finished", "a:callback", "a:deleted", "on_trans_canceled", "b:start"};
    if (callback_moves_on) expected.push_back("on_trans_canceled");
    EXPECT_EQ(events, expected);
  }
}

TEST(FinishAndStartNextTest, WithoutManager_OnlyFinishes) {
  Events events;
  TestTransaction t(nullptr, &events, "t");
  finish_and_start_next(&t, 3, 4);
  EXPECT_EQ(t.state, Transaction::kFinished);
  EXPECT_EQ(t.result, 3u | (4u << 16));
}

TEST(FinishAndStartNextTest, NullTransaction_DoesNothing) {
  finish_and_start_next(nullptr, 1, 2);
}

}  // namespace
