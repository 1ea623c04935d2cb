// SPDX-License-Identifier: Apache-2.0
// The binary layout that daemons compiled against older headers rely on: the
// offset, size and type of every data member of the public classes, and the
// vtable slot of every virtual function. The expected layout comes from
// mirror structs written independently from the documented member tables, in
// the documented order, with the documented types; the compiler lays both out
// by the same LP64 rules (x86_64 and aarch64 agree), so any reordering, any
// added, dropped or retyped member shows as a difference.
#include <tarvex/tarvex.h>

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

// offsetof on classes with virtual functions is conditionally supported; GCC
// and Clang compute it exactly for classes without virtual bases.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace mirror {

struct Timer {
  timespec due;
  void (*callback)(void*);
  void* data;
};
struct TimerManager {
  std::list<Timer*> timer_list;
};
struct PollingEntry {
  void* handler;
  int events;
};
struct Multiplexer {
  bool running;
  std::vector<PollingEntry> entries;
  bool array_dirty;
  size_t array_capacity;
  unsigned int polling_count;
  pollfd* polling_fds;
  void** polling_handlers;
  TimerManager timers;
};
struct DataBuffer {
  uint8_t* data;
  size_t capacity;
  size_t offset;
  size_t length;
  int32_t tag;
};

// The polymorphic mirrors are never instantiated (their virtual functions are
// declared only); they only give layouts.
struct FdHandler {
  virtual ~FdHandler();
  virtual void process(int);
  virtual void rate_stat();
  int fd;
  void* multiplexer;
  unsigned int rate_period;
  Timer* rate_timer;
  uint64_t rate_bytes;
};
struct DataProcessHandler : FdHandler {
  DataBuffer buffer;
};
struct MessageLineHandler : DataProcessHandler {
  unsigned long max_line_len;
  bool discarding;
  bool trans_pending;
};
struct DeviceFileHandler : FdHandler {
  std::string path;
  bool reopen_nonblock;
  bool reopen_register;
  bool is_tty;
  uint32_t reopen_delay;
  Timer* reopen_timer;
  DataBuffer buffer;
  void (*callback)(void*, void*);
  void* user_data;
};
struct DataNotifier : FdHandler {
  void* user_data;
  void (*callback)(void*, int);
};
struct ThreadBase : FdHandler {
  Multiplexer loop;
  pthread_t thread;
  int32_t started;
  DataNotifier notifier;
};
struct Transaction {
  virtual ~Transaction();
  void* manager;
  int32_t state;
  uint32_t result;
  void* user_data;
  void (*callback)(void*, void*);
};
struct TransactionManager {
  virtual ~TransactionManager();
  std::list<void*> trans_list;
};

}  // namespace mirror

namespace {

struct Field {
  const char* name;
  size_t offset, expected_offset;
  size_t size, expected_size;
  bool type_ok;
};

// One row per member: its place in the real class and in the mirror, and
// whether it has the documented type.
#define FIELD(Real, Mirror, member, ...)                                              \
  Field {                                                                             \
#member, offsetof(Real, member), offsetof(Mirror, member), sizeof(Real::member),  \
        sizeof(Mirror::member), std::is_same_v < decltype(Real::member), __VA_ARGS__> \
  }

void check(const char* cls, size_t size, size_t expected_size, size_t align, size_t expected_align,
           const std::vector<Field>& fields) {
  SCOPED_TRACE(cls);
  EXPECT_EQ(size, expected_size);
  EXPECT_EQ(align, expected_align);
  size_t last = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.offset, f.expected_offset);
    EXPECT_EQ(f.size, f.expected_size);
    EXPECT_TRUE(f.type_ok) << "the member's type differs from the documented one";
    if (i > 0) {
      EXPECT_GT(f.offset, last) << "out of the documented order";
    }
    last = f.offset;
  }
}

#define SIZES(Real, Mirror) #Real, sizeof(Real), sizeof(Mirror), alignof(Real), alignof(Mirror)

TEST(BinaryLayoutTest, PlainRecords_HaveTheDocumentedMembersInOrder) {
  using T = TimerManager::Timer;
  check(SIZES(T, mirror::Timer),
        {FIELD(T, mirror::Timer, due, timespec), FIELD(T, mirror::Timer, callback, void (*)(void*)),
         FIELD(T, mirror::Timer, data, void*)});
  check(SIZES(TimerManager, mirror::TimerManager),
        {FIELD(TimerManager, mirror::TimerManager, timer_list, std::list<T*>)});
  using E = Multiplexer::PollingEntry;
  check(SIZES(E, mirror::PollingEntry), {FIELD(E, mirror::PollingEntry, handler, FdHandler*),
                                         FIELD(E, mirror::PollingEntry, events, int)});
  using M = Multiplexer;
  using MM = mirror::Multiplexer;
  check(SIZES(M, MM),
        {FIELD(M, MM, running, bool), FIELD(M, MM, entries, std::vector<E>),
         FIELD(M, MM, array_dirty, bool), FIELD(M, MM, array_capacity, size_t),
         FIELD(M, MM, polling_count, unsigned int), FIELD(M, MM, polling_fds, pollfd*),
         FIELD(M, MM, polling_handlers, FdHandler**), FIELD(M, MM, timers, TimerManager)});
  using B = DataBuffer;
  using MB = mirror::DataBuffer;
  check(SIZES(B, MB),
        {FIELD(B, MB, data, uint8_t*), FIELD(B, MB, capacity, size_t), FIELD(B, MB, offset, size_t),
         FIELD(B, MB, length, size_t), FIELD(B, MB, tag, int32_t)});
  EXPECT_FALSE(std::is_polymorphic_v<M>);
  EXPECT_FALSE(std::is_polymorphic_v<TimerManager>);
  EXPECT_FALSE(std::is_polymorphic_v<B>);
  EXPECT_FALSE(std::is_polymorphic_v<T>);
}

TEST(BinaryLayoutTest, HandlerClasses_HaveTheDocumentedMembersInOrder) {
  using H = FdHandler;
  using MH = mirror::FdHandler;
  const std::vector<Field> base = {FIELD(H, MH, fd, int), FIELD(H, MH, multiplexer, Multiplexer*),
                                   FIELD(H, MH, rate_period, unsigned int),
                                   FIELD(H, MH, rate_timer, TimerManager::Timer*),
                                   FIELD(H, MH, rate_bytes, uint64_t)};
  check(SIZES(H, MH), base);

  using P = DataProcessHandler;
  using MP = mirror::DataProcessHandler;
  check(SIZES(P, MP), {FIELD(P, MP, rate_bytes, uint64_t), FIELD(P, MP, buffer, DataBuffer)});

  using L = MessageLineHandler;
  using ML = mirror::MessageLineHandler;
  check(SIZES(L, ML), {FIELD(L, ML, buffer, DataBuffer), FIELD(L, ML, max_line_len, unsigned long),
                       FIELD(L, ML, discarding, bool), FIELD(L, ML, trans_pending, bool)});

  using D = DeviceFileHandler;
  using MD = mirror::DeviceFileHandler;
  check(SIZES(D, MD),
        {FIELD(D, MD, rate_bytes, uint64_t), FIELD(D, MD, path, std::string),
         FIELD(D, MD, reopen_nonblock, bool), FIELD(D, MD, reopen_register, bool),
         FIELD(D, MD, is_tty, bool), FIELD(D, MD, reopen_delay, uint32_t),
         FIELD(D, MD, reopen_timer, TimerManager::Timer*), FIELD(D, MD, buffer, DataBuffer),
         FIELD(D, MD, callback, void (*)(DeviceFileHandler*, void*)),
         FIELD(D, MD, user_data, void*)});

  using N = DataNotifier;
  using MN = mirror::DataNotifier;
  check(SIZES(N, MN), {FIELD(N, MN, rate_bytes, uint64_t), FIELD(N, MN, user_data, void*),
                       FIELD(N, MN, callback, void (*)(void*, int))});

  using T = ThreadBase;
  using MT = mirror::ThreadBase;
  check(SIZES(T, MT), {FIELD(T, MT, rate_bytes, uint64_t), FIELD(T, MT, loop, Multiplexer),
                       FIELD(T, MT, thread, pthread_t), FIELD(T, MT, started, int32_t),
                       FIELD(T, MT, notifier, DataNotifier)});
}

TEST(BinaryLayoutTest, Transactions_HaveTheDocumentedMembersInOrder) {
  using T = Transaction;
  using MT = mirror::Transaction;
  check(SIZES(T, MT), {FIELD(T, MT, manager, TransactionManager*), FIELD(T, MT, state, int32_t),
                       FIELD(T, MT, result, uint32_t), FIELD(T, MT, user_data, void*),
                       FIELD(T, MT, callback, void (*)(void*, Transaction*))});
  using M = TransactionManager;
  using MM = mirror::TransactionManager;
  check(SIZES(M, MM), {FIELD(M, MM, trans_list, std::list<Transaction*>)});
}

// ------------------------------------------------------------ vtable slots

// The vtable slot that a pointer to a virtual member function designates, or
// -1 for a non-virtual one. Itanium C++ ABI: {ptr, adj}; on x86_64 a virtual
// function has ptr = 1 + byte offset in the vtable; the ARM variant used on
// aarch64 keeps the offset in ptr and marks virtual functions in adj's low bit.
template <typename F>
long slot(F member) {
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(F) == sizeof(Rep), "Itanium member function pointer");
  memcpy(&rep, &member, sizeof rep);
#if defined(__aarch64__) || defined(__arm__)
  if ((rep.adj & 1) == 0) return -1;
  return static_cast<long>(rep.ptr / sizeof(void*));
#else
  if ((rep.ptr & 1) == 0) return -1;
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
#endif
}

// Each probe adds one virtual function behind all the class's own: its slot
// is the number of slots before it, so a virtual function added anywhere, or
// a destructor that is no longer virtual, moves it. Slots 0 and 1 are the
// complete and the deleting destructor.
struct FdHandlerProbe : FdHandler {
  virtual void probe();
};
struct DataProcessHandlerProbe : DataProcessHandler {
  virtual void probe();
};
struct MessageLineHandlerProbe : MessageLineHandler {
  virtual void probe();
};
struct DeviceFileHandlerProbe : DeviceFileHandler {
  virtual void probe();
};
struct DataNotifierProbe : DataNotifier {
  virtual void probe();
};
struct ThreadBaseProbe : ThreadBase {
  virtual void probe();
};
struct TransactionProbe : Transaction {
  virtual void probe();
};
struct TransactionManagerProbe : TransactionManager {
  virtual void probe();
};

TEST(BinaryLayoutTest, VirtualFunctions_StayInTheirDocumentedSlots) {
  struct Case {
    const char* what;
    long actual, expected;
  };
  const Case cases[] = {
      {"FdHandler::process", slot(&FdHandler::process), 2},
      {"FdHandler::rate_stat", slot(&FdHandler::rate_stat), 3},
      {"FdHandler: end", slot(&FdHandlerProbe::probe), 4},

      {"DataProcessHandler::process", slot(&DataProcessHandler::process), 2},
      {"DataProcessHandler::rate_stat", slot(&DataProcessHandler::rate_stat), 3},
      {"DataProcessHandler::on_established", slot(&DataProcessHandler::on_established), 4},
      {"DataProcessHandler::process_data", slot(&DataProcessHandler::process_data), 5},
      {"DataProcessHandler::on_closed", slot(&DataProcessHandler::on_closed), 6},
      {"DataProcessHandler::on_error", slot(&DataProcessHandler::on_error), 7},
      {"DataProcessHandler: end", slot(&DataProcessHandlerProbe::probe), 8},

      {"MessageLineHandler::process_data", slot(&MessageLineHandler::process_data), 5},
      {"MessageLineHandler::on_closed", slot(&MessageLineHandler::on_closed), 6},
      {"MessageLineHandler::on_error", slot(&MessageLineHandler::on_error), 7},
      {"MessageLineHandler::process_line", slot(&MessageLineHandler::process_line), 8},
      {"MessageLineHandler: end", slot(&MessageLineHandlerProbe::probe), 9},

      {"DeviceFileHandler::process", slot(&DeviceFileHandler::process), 2},
      {"DeviceFileHandler::rate_stat", slot(&DeviceFileHandler::rate_stat), 3},
      {"DeviceFileHandler::process_data", slot(&DeviceFileHandler::process_data), 4},
      {"DeviceFileHandler: end", slot(&DeviceFileHandlerProbe::probe), 5},

      {"DataNotifier::process", slot(&DataNotifier::process), 2},
      {"DataNotifier::rate_stat", slot(&DataNotifier::rate_stat), 3},
      {"DataNotifier: end", slot(&DataNotifierProbe::probe), 4},

      {"ThreadBase::process", slot(&ThreadBase::process), 2},
      {"ThreadBase::rate_stat", slot(&ThreadBase::rate_stat), 3},
      {"ThreadBase::on_starting", slot(&ThreadBase::on_starting), 4},
      {"ThreadBase::on_start_failed", slot(&ThreadBase::on_start_failed), 5},
      {"ThreadBase::on_stopped", slot(&ThreadBase::on_stopped), 6},
      {"ThreadBase::on_thread_start", slot(&ThreadBase::on_thread_start), 7},
      {"ThreadBase::on_thread_stop", slot(&ThreadBase::on_thread_stop), 8},
      {"ThreadBase::process_msg", slot(&ThreadBase::process_msg), 9},
      {"ThreadBase: end", slot(&ThreadBaseProbe::probe), 10},

      {"Transaction::start", slot(&Transaction::start), 2},
      {"Transaction::cancel", slot(&Transaction::cancel), 3},
      {"Transaction: end", slot(&TransactionProbe::probe), 4},

      {"TransactionManager::trans_finished", slot(&TransactionManager::trans_finished), 2},
      {"TransactionManager::on_trans_canceled", slot(&TransactionManager::on_trans_canceled), 3},
      {"TransactionManager: end", slot(&TransactionManagerProbe::probe), 4},

      // Operations that must stay out of the vtable.
      {"FdHandler::write", slot(&FdHandler::write), -1},
      {"FdHandler::close", slot(&FdHandler::close), -1},
      {"DeviceFileHandler::close", slot(&DeviceFileHandler::close), -1},
      {"MessageLineHandler::trans_finished", slot(&MessageLineHandler::trans_finished), -1},
      {"ThreadBase::start", slot(&ThreadBase::start), -1},
      {"Transaction::finish", slot(&Transaction::finish), -1},
      {"TransactionManager::cancel_trans", slot(&TransactionManager::cancel_trans), -1},
      {"TransactionManager::queue_trans", slot(&TransactionManager::queue_trans), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
  EXPECT_TRUE(std::has_virtual_destructor_v<FdHandler>);
  EXPECT_TRUE(std::has_virtual_destructor_v<Transaction>);
  EXPECT_TRUE(std::has_virtual_destructor_v<TransactionManager>);
}

// Calls slot 1 of a real object's vtable, which daemons built against the
// headers use for `delete base_pointer`: it must run the whole destructor
// chain and free the object.
struct Noted : FdHandler {
  explicit Noted(Multiplexer* m, bool* destroyed) : FdHandler(-1, m), destroyed(destroyed) {}
  ~Noted() override { *destroyed = true; }
  void process(int) override {}
  bool* destroyed;
};

TEST(BinaryLayoutTest, DeletingDestructor_SitsInSlotOne) {
  Multiplexer m;
  bool destroyed = false;
  FdHandler* h = new Noted(&m, &destroyed);
  h->start_rate_stat(1000);  // the base destructor must delete this timer
  using Deleting = void (*)(FdHandler*);
  Deleting deleting = (*reinterpret_cast<Deleting**>(h))[1];
  deleting(h);
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(m.timers.timer_list.empty());

  auto* tm = new TransactionManager;
  using DeletingTm = void (*)(TransactionManager*);
  (*reinterpret_cast<DeletingTm**>(tm))[1](tm);  // a leak here would show under ASan
}

}  // namespace
