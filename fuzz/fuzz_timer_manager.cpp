// SPDX-License-Identifier: Apache-2.0
// Drives a TimerManager with random sequences of create, add, delete (by handle
// and by callback), move, insert, find, clear, next_time and run, on a clock
// that the input controls and can make fail, and compares it after every step
// with a reference model: a plain vector of (due, insertion number) kept
// sorted, so equal due times stay first in, first out.
//
// Fired callbacks act on the manager themselves (delete, create, move another
// timer, delete by callback, or touch their own stale handle), chosen by the
// input, so the rules for changes made during run() are exercised too.
#include <tarvex/timer_manager.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fuzz_common.h"
#include "host_log.h"
#include "internal/sys_calls.h"

namespace {

constexpr int64_t kMs = 1000000LL;

std::vector<std::string> g_log;
void log_sink(int, const char*, const char* text, void*) {
  g_log.emplace_back(text);
}

using i128 = __int128;
int64_t clamped_delay_ns(unsigned int ms) {
  return static_cast<int64_t>(ms > INT_MAX ? INT_MAX : ms) * kMs;
}

struct Harness;

// What a fired timer does to the manager, decided by the input at creation.
struct Action {
  uint8_t kind = 0;
  uint8_t pick = 0;
  uint16_t ms = 0;
};

struct Record {
  int id;
  Action action;
  Harness* h;
  TimerManager::Timer* handle = nullptr;  // valid while pending
};

// Due times are kept as the record holds them; they may lie anywhere in the
// 64-bit range of seconds (caller-made records), so they compare as 128-bit
// nanosecond counts.
struct ModelTimer {
  int id;
  int64_t sec;
  int64_t nsec;  // 0 .. 999999999
  uint64_t seq;
  i128 key() const { return static_cast<i128>(sec) * kNs + nsec; }
};

void callback_a(void* data);
void callback_b(void* data);

struct Harness {
  TimerManager tm;
  std::vector<std::unique_ptr<Record>> records;
  std::vector<ModelTimer> model;  // sorted by (due, seq)
  uint64_t seq = 0;
  std::vector<int> fired;
  std::vector<int> model_fired;
  FuzzedDataProvider* fdp;

  static bool a_cb(int id) { return id % 2 == 0; }  // even ids use callback_a

  Record* new_record(const Action& action) {
    int id = static_cast<int>(records.size());
    records.push_back(std::make_unique<Record>(Record{id, action, this}));
    return records.back().get();
  }
  void model_insert(int id, int64_t due_ns) { model_insert_at(id, due_ns / kNs, due_ns % kNs); }
  void model_insert_at(int id, int64_t sec, int64_t nsec) {
    ModelTimer t{id, sec, nsec, seq++};
    auto pos = std::upper_bound(model.begin(), model.end(), t,
                                [](const ModelTimer& x, const ModelTimer& y) {
                                  return x.key() != y.key() ? x.key() < y.key() : x.seq < y.seq;
                                });
    model.insert(pos, t);
  }
  bool model_erase(int id) {
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (it->id == id) {
        model.erase(it);
        return true;
      }
    }
    return false;
  }
  void model_erase_callback(bool a) {
    model.erase(std::remove_if(model.begin(), model.end(),
                               [a](const ModelTimer& t) { return a_cb(t.id) == a; }),
                model.end());
  }

  // The real list must hold exactly the model's timers, in its order, with
  // its due times, callbacks and data.
  void compare() {
    CHECK(tm.timer_list.size() == model.size());
    size_t i = 0;
    for (TimerManager::Timer* t : tm.timer_list) {
      const ModelTimer& m = model[i++];
      Record* r = static_cast<Record*>(t->data);
      CHECK(r->id == m.id);
      CHECK(r->handle == t);
      CHECK(t->due.tv_sec == m.sec && t->due.tv_nsec == m.nsec);
      CHECK(t->callback == (a_cb(m.id) ? callback_a : callback_b));
    }
  }

  Record* create(unsigned int ms, const Action& action) {
    Record* r = new_record(action);
    TimerManager::Timer* t = tm.create_timer(ms, a_cb(r->id) ? callback_a : callback_b, r);
    if (g_clock_fails) {
      CHECK(t == nullptr);
      return nullptr;
    }
    CHECK(t != nullptr);
    r->handle = t;
    model_insert(r->id, g_now + clamped_delay_ns(ms));
    return r;
  }

  // The k-th pending timer of the real list (k taken modulo its size).
  Record* pending_at(uint8_t k) {
    if (tm.timer_list.empty()) return nullptr;
    auto it = tm.timer_list.begin();
    std::advance(it, k % tm.timer_list.size());
    return static_cast<Record*>((*it)->data);
  }
  int model_pending_id(uint8_t k) const { return model.empty() ? -1 : model[k % model.size()].id; }

  void fire(Record* r);
  void model_fire(int id);
};

void Harness::fire(Record* r) {
  // The record is out of the list already; its handle is stale from here on
  // except for the checks of kind 5, which must find nothing.
  fired.push_back(r->id);
  TimerManager::Timer* own = r->handle;
  r->handle = nullptr;
  const Action& a = r->action;
  switch (a.kind % 6) {
    case 1:
      if (Record* other = pending_at(a.pick)) {
        tm.del_timer(other->handle);
        other->handle = nullptr;
      }
      break;
    case 2: {
      Record* made = new_record(Action{});
      made->handle = tm.create_timer(a.ms % 4, a_cb(made->id) ? callback_a : callback_b, made);
      CHECK(made->handle != nullptr);
      break;
    }
    case 3:
      if (Record* other = pending_at(a.pick)) CHECK(tm.set_new_due_time(other->handle, a.ms) == 0);
      break;
    case 4:
      for (TimerManager::Timer* t : tm.timer_list) {
        if ((t->callback == callback_a) == (a.pick % 2 == 0)) {
          static_cast<Record*>(t->data)->handle = nullptr;
        }
      }
      tm.del_timer(a.pick % 2 == 0 ? callback_a : callback_b);
      break;
    case 5: {
      size_t before = tm.timer_list.size();
      CHECK(tm.find(own) == tm.timer_list.end());
      CHECK(tm.set_new_due_time(own, a.ms) == -1);
      tm.del_timer(own);
      CHECK(tm.timer_list.size() == before);
      break;
    }
    default:
      break;
  }
}

void Harness::model_fire(int id) {
  model_fired.push_back(id);
  // A timer made by a callback during this run has no record yet and does
  // nothing when it fires.
  Record* r = records[static_cast<size_t>(id)].get();
  if (r == nullptr) return;
  const Action& a = r->action;
  switch (a.kind % 6) {
    case 1:
      if (int other = model_pending_id(a.pick); other >= 0) model_erase(other);
      break;
    case 2: {
      // The real callback makes the next record; the model takes its id now.
      int made = static_cast<int>(records.size());
      records.push_back(nullptr);
      model_insert(made, g_now + clamped_delay_ns(a.ms % 4));
      break;
    }
    case 3:
      if (int other = model_pending_id(a.pick); other >= 0) {
        model_erase(other);
        model_insert(other, g_now + clamped_delay_ns(a.ms));
      }
      break;
    case 4:
      model_erase_callback(a.pick % 2 == 0);
      break;
    default:
      break;
  }
}

void callback_a(void* data) {
  Record* r = static_cast<Record*>(data);
  r->h->fire(r);
}
void callback_b(void* data) {
  Record* r = static_cast<Record*>(data);
  r->h->fire(r);
}

Action take_action(FuzzedDataProvider& fdp) {
  Action a;
  a.kind = fdp.ConsumeIntegral<uint8_t>();
  a.pick = fdp.ConsumeIntegral<uint8_t>();
  a.ms = fdp.ConsumeIntegral<uint16_t>() % 64;
  return a;
}

unsigned int take_delay(FuzzedDataProvider& fdp) {
  uint8_t shape = fdp.ConsumeIntegral<uint8_t>();
  switch (shape % 8) {
    case 0:
      return 0;
    case 1:
      return 0x80000000u + fdp.ConsumeIntegral<uint16_t>();  // above INT_MAX
    case 2:
      return UINT_MAX;
    case 3:
      return INT_MAX;
    default:
      return fdp.ConsumeIntegral<uint16_t>() % 5000;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::sys::calls.clock_gettime = fake_clock;
  tarvex_host_log_set_sink(log_sink, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider fdp(input, size);
  g_now = (1000 + fdp.ConsumeIntegral<uint16_t>()) * kNs +
          fdp.ConsumeIntegralInRange<int64_t>(0, kNs - 1);
  g_clock_fails = false;
  g_log.clear();
  Harness h;
  h.fdp = &fdp;

  int steps = 0;
  while (fdp.remaining_bytes() > 0 && steps++ < 400) {
    uint8_t op = fdp.ConsumeIntegral<uint8_t>();
    switch (op % 14) {
      case 0:
      case 1: {
        unsigned int ms = take_delay(fdp);
        h.create(ms, take_action(fdp));
        break;
      }
      case 2: {  // add_timer keeps the handle to itself; find it by its record
        unsigned int ms = take_delay(fdp);
        Record* r = h.new_record(take_action(fdp));
        size_t logged = g_log.size();
        int rc = h.tm.add_timer(ms, Harness::a_cb(r->id) ? callback_a : callback_b, r);
        if (g_clock_fails) {
          CHECK(rc == -1);
          CHECK(g_log.size() == logged + 1);
          CHECK(g_log.back() == "add_timer: clock_gettime CLOCK_BOOTTIME error [22(" +
                                    std::string(strerror(EINVAL)) + ")]\n");
        } else {
          CHECK(rc == 0);
          CHECK(g_log.size() == logged);
          for (TimerManager::Timer* t : h.tm.timer_list) {
            if (t->data == r) r->handle = t;
          }
          h.model_insert(r->id, g_now + clamped_delay_ns(ms));
        }
        break;
      }
      case 3: {  // delete by handle
        uint8_t k = fdp.ConsumeIntegral<uint8_t>();
        Record* r = h.pending_at(k);
        if (r == nullptr) break;
        CHECK(h.tm.find(r->handle) != h.tm.timer_list.end());
        h.tm.del_timer(r->handle);
        r->handle = nullptr;
        CHECK(h.model_erase(r->id));
        break;
      }
      case 4: {  // delete by callback
        bool a = fdp.ConsumeBool();
        for (TimerManager::Timer* t : h.tm.timer_list) {
          if ((t->callback == callback_a) == a) static_cast<Record*>(t->data)->handle = nullptr;
        }
        h.tm.del_timer(a ? callback_a : callback_b);
        h.model_erase_callback(a);
        break;
      }
      case 5: {  // move
        uint8_t k = fdp.ConsumeIntegral<uint8_t>();
        unsigned int ms = take_delay(fdp);
        Record* r = h.pending_at(k);
        if (r == nullptr) break;
        int rc = h.tm.set_new_due_time(r->handle, ms);
        CHECK(rc == (g_clock_fails ? -1 : 0));
        if (rc == 0) {
          h.model_erase(r->id);
          h.model_insert(r->id, g_now + clamped_delay_ns(ms));
        }
        break;
      }
      case 6: {  // insert a caller-made record with an absolute due time
        Record* r = h.new_record(take_action(fdp));
        int64_t sec;
        int64_t nsec;
        if (fdp.ConsumeIntegral<uint8_t>() < 64) {  // anywhere, far past or future
          sec = fdp.ConsumeIntegral<int64_t>();
          nsec = fdp.ConsumeIntegralInRange<int64_t>(0, kNs - 1);
        } else {  // near now
          int64_t offset_ms = fdp.ConsumeIntegralInRange<int64_t>(-100000, 100000);
          int64_t due = g_now + offset_ms * kMs + fdp.ConsumeIntegralInRange<int64_t>(0, kMs - 1);
          sec = due / kNs;
          nsec = due % kNs;
        }
        auto* t = new TimerManager::Timer{{static_cast<time_t>(sec), static_cast<long>(nsec)},
                                          Harness::a_cb(r->id) ? callback_a : callback_b,
                                          r};
        auto pos = h.tm.insert_timer(t);
        CHECK(*pos == t);
        r->handle = t;
        h.model_insert_at(r->id, sec, nsec);
        break;
      }
      case 7:  // time passes
        g_now += fdp.ConsumeIntegralInRange<int64_t>(0, 3000) * kMs +
                 fdp.ConsumeIntegralInRange<int64_t>(0, kMs);
        break;
      case 8: {
        // The model goes first: the records that callbacks of the real run
        // will make get their ids here, and are dropped again before the run.
        h.fired.clear();
        h.model_fired.clear();
        size_t record_count = h.records.size();
        if (!g_clock_fails) {
          while (!h.model.empty() && h.model.front().key() <= g_now) {
            int id = h.model.front().id;
            h.model.erase(h.model.begin());
            h.model_fire(id);
          }
        }
        h.records.resize(record_count);
        h.tm.run();
        CHECK(h.fired == h.model_fired);
        break;
      }
      case 9: {
        int ms = 12345;
        int rc = h.tm.next_time(ms);
        if (h.model.empty()) {
          CHECK(rc == 0 && ms == -1);
        } else if (g_clock_fails) {
          CHECK(rc == -1 && ms == 12345);
        } else {
          const ModelTimer& f = h.model.front();
          i128 d = (static_cast<i128>(f.sec) - g_now / kNs) * 1000 + (f.nsec - g_now % kNs) / kMs;
          i128 want = d < 0 ? 0 : (d > INT_MAX ? INT_MAX : d);
          CHECK(rc == 0 && ms == want);
        }
        break;
      }
      case 10:
        g_clock_fails = !g_clock_fails;
        break;
      case 11: {  // find: pending handles are found, a record never inserted is not
        if (Record* r = h.pending_at(fdp.ConsumeIntegral<uint8_t>())) {
          CHECK(*h.tm.find(r->handle) == r->handle);
        }
        TimerManager::Timer stranger{};
        CHECK(h.tm.find(&stranger) == h.tm.timer_list.end());
        CHECK(h.tm.set_new_due_time(&stranger, 1) == -1);
        h.tm.del_timer(&stranger);
        break;
      }
      case 13: {  // the free operators, on values that need not be normalised
        timespec a{
            static_cast<time_t>(fdp.ConsumeIntegralInRange<int64_t>(-(1LL << 62), 1LL << 62)),
            static_cast<long>(fdp.ConsumeIntegralInRange<int64_t>(-(1LL << 31), 1LL << 31))};
        timespec b{
            static_cast<time_t>(fdp.ConsumeIntegralInRange<int64_t>(-(1LL << 62), 1LL << 62)),
            static_cast<long>(fdp.ConsumeIntegralInRange<int64_t>(-(1LL << 31), 1LL << 31))};
        if (fdp.ConsumeBool()) b.tv_sec = a.tv_sec + fdp.ConsumeIntegralInRange<int64_t>(-3, 3);
        const int ms = fdp.ConsumeIntegral<int>();
        // a + ms keeps the exact value; from a normalised time with ms >= 0
        // the result is normalised, and tv_nsec never leaves (-1 s, 1 s).
        timespec n{a.tv_sec, static_cast<long>(((a.tv_nsec % kNs) + kNs) % kNs)};
        timespec sum = n + ms;
        CHECK(static_cast<i128>(sum.tv_sec) * kNs + sum.tv_nsec ==
              static_cast<i128>(n.tv_sec) * kNs + n.tv_nsec + static_cast<i128>(ms) * kMs);
        CHECK(sum.tv_nsec > -kNs && sum.tv_nsec < kNs);
        if (ms >= 0) CHECK(sum.tv_nsec >= 0);
        // a - b: whole seconds and truncated milliseconds, wrapped to 32 bits.
        i128 diff = (static_cast<i128>(a.tv_sec) - b.tv_sec) * 1000 +
                    (static_cast<int64_t>(a.tv_nsec) - b.tv_nsec) / kMs;
        CHECK((a - b) == static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(diff))));
        CHECK((a < b) == (a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec)));
        break;
      }
      case 12:
        if (fdp.ConsumeIntegral<uint8_t>() < 16) {
          for (auto& r : h.records) {
            if (r) r->handle = nullptr;
          }
          h.tm.clear();
          h.model.clear();
        }
        break;
    }
    h.compare();
  }
  return 0;
}
