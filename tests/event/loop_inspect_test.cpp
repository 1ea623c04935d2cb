// SPDX-License-Identifier: Apache-2.0
// The loop's dump, its figures and the slow-callback watch, on real pipes,
// sockets and threads. Every dump line a test reads is parsed back first.
#include <tarvex/device_file_handler.h>
#include <tarvex/fd_handler.h>
#include <tarvex/line_connection.h>
#include <tarvex/loop_inspect.h>
#include <tarvex/loop_post.h>
#include <tarvex/multiplexer.h>
#include <tarvex/thread_base.h>
#include <tarvex/transaction.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "idle_worker.h"
#include "log_capture.h"
#include "loop_guard.h"
#include "sigpipe_watch.h"
#include "sys_fault.h"

// Allocations made on the thread that counts them (the library's objects are
// linked into this program, so its allocations come here too).
namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;
}  // namespace

// Not inlined: the compiler would otherwise pair the malloc inside one with
// the free inside the other and take them for a mismatch.
__attribute__((noinline)) void* operator new(size_t n) {
  if (t_counting) ++t_allocations;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) std::abort();
  return p;
}
// The library takes some blocks from the nothrow form: counted too, and
// freed by the delete below (a sanitizer's own form would not match it).
__attribute__((noinline)) void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

// A timer callback the dynamic linker knows by name (this program exports
// its symbols).
namespace inspect_test {
__attribute__((visibility("default"), noinline)) void exported_tick(void* counter) {
  ++*static_cast<int*>(counter);
}
__attribute__((visibility("default"), noinline)) void slow_tick(void* ms) {
  usleep(static_cast<useconds_t>(*static_cast<int*>(ms)) * 1000);
}
}  // namespace inspect_test

namespace {

using tarvex::test::LogCapture;
using tarvex::test::Pipe;
using tarvex::test::SocketPair;

struct Line {
  std::string kind;
  std::map<std::string, std::string> f;
  bool has(const std::string& k) const { return f.count(k) != 0; }
  std::string operator[](const std::string& k) const {
    auto it = f.find(k);
    return it == f.end() ? "<missing " + k + ">" : it->second;
  }
};

std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// A dump split into lines and fields, as a script would; a line that does
// not have the documented shape fails the test.
std::vector<Line> parse(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    Line line;
    std::istringstream words(raw);
    std::string w;
    bool first = true;
    while (std::getline(words, w, ' ')) {
      if (first) {
        EXPECT_FALSE(w.empty()) << raw;
        EXPECT_EQ(w.find('='), std::string::npos) << raw;
        line.kind = w;
        first = false;
        continue;
      }
      size_t eq = w.find('=');
      EXPECT_NE(eq, std::string::npos) << "not key=value: '" << w << "' in " << raw;
      EXPECT_GT(eq, 0u) << raw;
      if (eq == std::string::npos) continue;
      EXPECT_EQ(line.f.count(w.substr(0, eq)), 0u) << "key twice in " << raw;
      line.f[w.substr(0, eq)] = unescape(w.substr(eq + 1));
    }
    lines.push_back(line);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return lines;
}

std::vector<Line> of_kind(const std::vector<Line>& lines, const std::string& kind) {
  std::vector<Line> r;
  for (const Line& l : lines) {
    if (l.kind == kind) r.push_back(l);
  }
  return r;
}

class Plain : public FdHandler {
 public:
  Plain(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  void process(int) override {
    char b[64];
    ssize_t n = ::read(fd, b, sizeof b);
    (void)n;
    ++calls;
    if (sleep_ms > 0) usleep(static_cast<useconds_t>(sleep_ms) * 1000);
  }
  int calls = 0;
  int sleep_ms = 0;
};

void never(void*) {}

// One step of the clock the figures and the watch read.
uint64_t tick_ns() {
  timespec r = {};
  clock_getres(CLOCK_MONOTONIC_COARSE, &r);
  return static_cast<uint64_t>(r.tv_sec) * 1000000000u + static_cast<uint64_t>(r.tv_nsec);
}

TEST(LoopInspectTest, PlainHandler_ItsClassDescriptorAndEvents_OneLineEach) {
  Multiplexer loop;
  Pipe a;
  Pipe b;
  Plain reader(a.r, &loop);
  Plain both(b.w, &loop);
  ASSERT_EQ(loop.register_fd(&reader, POLLIN), 0);
  ASSERT_EQ(loop.register_fd(&both, POLLIN | POLLOUT), 0);
  std::vector<Line> lines = parse(LoopInspect::dump(loop));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].kind, "loop");
  EXPECT_EQ(lines[0]["handlers"], "2");
  EXPECT_EQ(lines[0]["timers"], "0");
  EXPECT_EQ(lines[0]["watch_ms"], "0");
  EXPECT_EQ(lines[1].kind, "handler");
  EXPECT_EQ(lines[1]["fd"], std::to_string(a.r));
  EXPECT_EQ(lines[1]["events"], "IN");
  EXPECT_EQ(lines[1]["class"], "{anonymous}::Plain");
  EXPECT_EQ(lines[2]["fd"], std::to_string(b.w));
  EXPECT_EQ(lines[2]["events"], "IN,OUT");
  EXPECT_FALSE(lines[2].has("buffered"));  // not one of the library's handlers
  reader.fd = -1;                          // the pipes close their own ends
  both.fd = -1;
}

TEST(LoopInspectTest, ToDescriptor_SameLinesAsTheString_AndNoAllocation) {
  Multiplexer loop;
  Pipe p;
  Plain reader(p.r, &loop);
  ASSERT_EQ(loop.register_fd(&reader, POLLIN), 0);
  int counter = 0;
  ASSERT_NE(loop.timers.create_timer(60000, inspect_test::exported_tick, &counter), nullptr);
  ASSERT_NE(loop.timers.create_timer(60000, never, nullptr), nullptr);
  LoopInspect::set_slow_watch(loop, 100);
  Pipe out;
  const std::string text = LoopInspect::dump(loop);
  t_allocations = 0;
  t_counting = true;
  int lines = LoopInspect::dump(loop, out.w);
  t_counting = false;
  EXPECT_EQ(t_allocations, 0u);
  EXPECT_EQ(lines, 4);
  close(out.w);
  out.w = -1;
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(out.r, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  // The timers' due_in_ms may differ by the time between the two dumps.
  std::vector<Line> a = parse(text);
  std::vector<Line> b = parse(got);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    a[i].f.erase("due_in_ms");
    b[i].f.erase("due_in_ms");
    EXPECT_EQ(a[i].kind, b[i].kind);
    EXPECT_EQ(a[i].f, b[i].f);
  }
  reader.fd = -1;
  loop.timers.clear();
}

TEST(LoopInspectTest, FullNonBlockingDescriptor_FailsWithEagainAtOnce) {
  Multiplexer loop;
  Pipe out;
  ASSERT_EQ(fcntl(out.w, F_SETFL, O_NONBLOCK), 0);
  std::string fill(65536, 'x');
  while (write(out.w, fill.data(), fill.size()) > 0) {
  }
  errno = 0;
  EXPECT_EQ(LoopInspect::dump(loop, out.w), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(LoopInspect::dump(loop, -1), -1);
  EXPECT_EQ(errno, EBADF);
}

// A debug client that hangs up before its dump is written: EPIPE, and the
// daemon is not ended by SIGPIPE (its default action).
TEST(LoopInspectTest, ClientGoneBeforeTheDump_EpipeAndNoSigpipe) {
  Multiplexer loop;
  SocketPair s;
  close(s.b);
  s.b = -1;
  tarvex::test::SigpipeWatch watch;
  errno = 0;
  EXPECT_EQ(LoopInspect::dump(loop, s.a), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(watch.raised());
}

// The same through a pipe, what a debug tool most often hands the daemon.
TEST(LoopInspectTest, PipeReaderGoneBeforeTheDump_EpipeAndNoSigpipe) {
  Multiplexer loop;
  Pipe out;
  close(out.r);
  out.r = -1;
  tarvex::test::SigpipeWatch watch;
  errno = 0;
  EXPECT_EQ(LoopInspect::dump(loop, out.w), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(watch.raised());
}

class Conn : public LineConnection {
 public:
  Conn(int fd, Multiplexer* m) : LineConnection(fd, m, 256, 200, 64, 16) {}
  bool on_request(const uint8_t*, size_t) override { return false; }
  void on_disconnect(int) override {}
};

TEST(LoopInspectTest, LineConnection_QueuedOutputAboveItsMark) {
  Multiplexer loop;
  SocketPair s;
  Conn* conn = new Conn(s.a, &loop);
  s.a = -1;  // the connection owns it
  ASSERT_EQ(conn->start(), 0);
  // Fill the socket, so that replies stay queued.
  ASSERT_EQ(fcntl(conn->fd, F_SETFL, O_NONBLOCK), 0);
  std::string fill(65536, 'x');
  while (send(conn->fd, fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
  }
  std::string reply(100, 'r');
  ASSERT_TRUE(conn->reply(reply.data(), reply.size()));
  std::vector<Line> h = of_kind(parse(LoopInspect::dump(loop)), "handler");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["class"], "{anonymous}::Conn");
  EXPECT_EQ(h[0]["fd"], std::to_string(conn->fd));
  EXPECT_EQ(h[0]["queued"], "100");
  EXPECT_EQ(h[0]["above_mark"], "1");
  EXPECT_EQ(h[0]["high_water"], "64");
  EXPECT_EQ(h[0]["low_water"], "16");
  EXPECT_EQ(h[0]["paused"], conn->reading_paused() ? "1" : "0");
  EXPECT_EQ(h[0]["trans_pending"], "0");
  EXPECT_EQ(h[0]["buffered"], "0");
  EXPECT_NE(h[0]["events"].find("OUT"), std::string::npos);
  delete conn;
}

class Device : public DeviceFileHandler {
 public:
  Device(const std::string& path, Multiplexer* m) : DeviceFileHandler(path, 64, m, false) {}
  int process_data(DataBuffer&) override { return 0; }
};

TEST(LoopInspectTest, DeviceWaitingToReopen_ShownByItsRetryTimer) {
  Multiplexer loop;
  tarvex::test::TempDir dir;
  const std::string path = dir.file("absent dev");  // a blank, escaped in the dump
  Device dev(path, &loop);
  LogCapture log;
  dev.start_open(false, true);
  ASSERT_LT(dev.fd, 0);
  ASSERT_NE(dev.reopen_timer, nullptr);
  std::vector<Line> lines = parse(LoopInspect::dump(loop));
  EXPECT_TRUE(of_kind(lines, "handler").empty());  // closed: not registered
  std::vector<Line> t = of_kind(lines, "timer");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["callback"], "DeviceFileHandler::reopen_timer_func(void*)");
  EXPECT_EQ(t[0]["owner"], "{anonymous}::Device");
  EXPECT_EQ(t[0]["path"], path);
  EXPECT_EQ(t[0]["retry"], "pending");
  int due = std::stoi(t[0]["due_in_ms"]);
  EXPECT_GE(due, 0);
  EXPECT_LE(due, static_cast<int>(dev.reopen_delay));
  // Once it is open, the handler line carries the same.
  int made = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  close(made);
  ASSERT_EQ(dev.start_open(false, true), 0);
  std::vector<Line> h = of_kind(parse(LoopInspect::dump(loop)), "handler");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["path"], path);
  EXPECT_EQ(h[0]["retry"], "none");
  EXPECT_EQ(h[0]["buffered"], "0");
}

TEST(LoopInspectTest, Timers_DueInMsAndCallbackSymbol) {
  Multiplexer loop;
  int counter = 0;
  ASSERT_NE(loop.timers.create_timer(5000, inspect_test::exported_tick, &counter), nullptr);
  ASSERT_NE(loop.timers.create_timer(7000, free, nullptr), nullptr);   // exported by libc
  ASSERT_NE(loop.timers.create_timer(9000, never, nullptr), nullptr);  // file-local
  std::vector<Line> t = of_kind(parse(LoopInspect::dump(loop)), "timer");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["callback"], "inspect_test::exported_tick(void*)");
  std::ostringstream data;
  data << static_cast<void*>(&counter);
  EXPECT_EQ(t[0]["data"], data.str());
  int due = std::stoi(t[0]["due_in_ms"]);
  EXPECT_GT(due, 4000);
  EXPECT_LE(due, 5000);
  // The C library exports free under more than one name (and a sanitizer
  // puts its own in front): the name it is known by ends in "free".
  const std::string libc_name = t[1]["callback"];
  EXPECT_GE(libc_name.size(), 4u);
  EXPECT_EQ(libc_name.substr(libc_name.size() - std::min<size_t>(4, libc_name.size())), "free");
  EXPECT_EQ(t[1]["data"], "0x0");
  // No symbol starts there: the object and the offset, for a symbolizer.
  EXPECT_EQ(t[2]["callback"], "?");
  EXPECT_NE(t[2]["object"].find("+0x"), std::string::npos);
  EXPECT_GT(std::stoi(t[2]["due_in_ms"]), 8000);
  loop.timers.clear();
}

class Worker : public tarvex::test::IdleWorker {
 public:
  explicit Worker(Multiplexer* m) : IdleWorker(m) {}
  void process(int) override {
    uint8_t b;
    ssize_t n = ::read(fd, &b, 1);
    (void)n;
  }
};

TEST(LoopInspectTest, Worker_StartedOrNot) {
  Multiplexer loop;
  Worker w(&loop);
  ASSERT_EQ(w.start(), 0);
  std::vector<Line> h = of_kind(parse(LoopInspect::dump(loop)), "handler");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["class"], "{anonymous}::Worker");
  EXPECT_EQ(h[0]["started"], "1");
  EXPECT_EQ(h[0]["fd"], std::to_string(w.fd));
  ASSERT_EQ(w.stop(), 0);
}

TEST(LoopInspectTest, LoopPost_PendingCount) {
  Multiplexer loop;
  LoopPost post(&loop);
  ASSERT_EQ(post.open(), 0);
  int ran = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post.post([&ran] { ++ran; }), 0);
  std::vector<Line> h = of_kind(parse(LoopInspect::dump(loop)), "handler");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["class"], "LoopPost");
  EXPECT_EQ(h[0]["pending"], "3");
  post.run_pending();
  EXPECT_EQ(of_kind(parse(LoopInspect::dump(loop)), "handler")[0]["pending"], "0");
}

class Step : public Transaction {
 public:
  explicit Step(TransactionManager* m) : Transaction(m) {}
  int start() override { return 1; }
  void cancel() override {}
};

// A handler that is its own transaction queue, as a device driver often is.
class Driver : public FdHandler, public TransactionManager {
 public:
  Driver(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  void process(int) override {}
};

TEST(LoopInspectTest, TransactionQueues_OfHandlersAndTheOnesNamed) {
  Multiplexer loop;
  Pipe p;
  Driver driver(p.r, &loop);
  ASSERT_EQ(loop.register_fd(&driver, POLLIN), 0);
  driver.queue_trans(new Step(&driver));
  driver.queue_trans(new Step(&driver));
  TransactionManager elsewhere;
  const TransactionManager* extra[] = {&elsewhere};
  std::vector<Line> lines = parse(LoopInspect::dump(loop, extra, 1));
  std::vector<Line> q = of_kind(lines, "transactions");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["owner"], "fd" + std::to_string(p.r));
  EXPECT_EQ(q[0]["queued"], "2");
  EXPECT_EQ(q[1]["owner"], "extra0");
  EXPECT_EQ(q[1]["queued"], "0");
  // No list at all, whatever the count says: only the handlers' queues.
  EXPECT_EQ(of_kind(parse(LoopInspect::dump(loop, nullptr, 3)), "transactions").size(), 1u);
  std::vector<Line> t = of_kind(lines, "transaction");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["class"], "{anonymous}::Step");
  EXPECT_EQ(t[0]["state"], "in_flight");
  EXPECT_EQ(t[0]["pos"], "0");
  EXPECT_EQ(t[1]["state"], "queued");
  EXPECT_EQ(t[1]["pos"], "1");
  driver.fd = -1;
}

// --------------------------------------------------------------- figures

TEST(LoopInspectTest, Figures_PassesEventsTimersAndWaitAgainstWork) {
  Multiplexer loop;
  EXPECT_EQ(LoopInspect::figures(loop).passes, 0u);
  Pipe p;
  Plain reader(p.r, &loop);
  ASSERT_EQ(loop.register_fd(&reader, POLLIN), 0);
  struct Script {
    Multiplexer* loop;
    int fd;
    int step = 0;
    static void tick(void* s) {
      Script* self = static_cast<Script*>(s);
      if (++self->step == 1) {
        // Working: 40 ms of the loop's time, then 60 ms of waiting.
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
          timespec now;
          clock_gettime(CLOCK_MONOTONIC, &now);
          if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= 40)
            break;
        }
        ASSERT_EQ(::write(self->fd, "a", 1), 1);
        self->loop->timers.create_timer(60, tick, s);
      } else {
        self->loop->running = false;
      }
    }
  } script{&loop, p.w};
  loop.timers.create_timer(0, Script::tick, &script);
  loop.run();
  LoopFigures f = LoopInspect::figures(loop);
  EXPECT_EQ(f.timers_fired, 2u);
  EXPECT_EQ(f.events, 1u);
  EXPECT_EQ(reader.calls, 1);
  EXPECT_GE(f.passes, 3u);
  // The figures' clock moves in ticks: each span may read a tick short.
  const uint64_t tick = tick_ns();
  EXPECT_GE(f.work_ns, 40000000u - tick);
  EXPECT_GE(f.wait_ns, 60000000u - 2 * tick);
  // Had the wait been counted as work, work would hold both spans; a loaded
  // machine may stretch the work alone, so the bound is the sum.
  EXPECT_LT(f.work_ns, 100000000u - 2 * tick) << "waiting was counted as work";
  EXPECT_EQ(f.slow_calls, 0u);
  Line loop_line = parse(LoopInspect::dump(loop))[0];
  EXPECT_EQ(loop_line["passes"], std::to_string(f.passes));
  EXPECT_EQ(loop_line["timers_fired"], "2");
  EXPECT_EQ(loop_line["events"], "1");
  EXPECT_EQ(loop_line["work_ms"], std::to_string(f.work_ns / 1000000));
  reader.fd = -1;
}

// --------------------------------------------------------------- watch

// A handler that sleeps 150 ms in process under a 100 ms watch, twice, then
// with the watch off; and a slow timer callback.
TEST(LoopInspectTest, SlowWatch_OneLineNamingTheHandler_ThenQuietForAMinute_OffNone) {
  struct Case {
    unsigned int watch_ms;
    int slow_calls;
    size_t lines;
  };
  // The watch above the call is far above it: a loaded machine stretches a
  // 150 ms sleep, never to 2 s.
  for (const Case c : {Case{100, 1, 1}, Case{100, 2, 1}, Case{0, 2, 0}, Case{2000, 1, 0}}) {
    SCOPED_TRACE("watch " + std::to_string(c.watch_ms) + " ms, calls " +
                 std::to_string(c.slow_calls));
    Multiplexer loop;
    LoopInspect::set_slow_watch(loop, c.watch_ms);
    EXPECT_EQ(LoopInspect::slow_watch(loop), c.watch_ms);
    Pipe p;
    Plain reader(p.r, &loop);
    reader.sleep_ms = 150;
    ASSERT_EQ(loop.register_fd(&reader, POLLIN), 0);
    LogCapture log;
    for (int i = 0; i < c.slow_calls; ++i) {
      ASSERT_EQ(::write(p.w, "a", 1), 1);
      tarvex::test::run_until(loop, [&] { return reader.calls == i + 1; });
    }
    std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), c.lines);
    if (c.lines == 1) {
      const std::string& t = texts[0];
      EXPECT_EQ(
          t.rfind("slow callback: {anonymous}::Plain fd=" + std::to_string(p.r) + " process took ",
                  0),
          0u)
          << t;
      int took = std::atoi(t.c_str() + t.find(" took ") + 6);
      EXPECT_GE(took, 150 - static_cast<int>(tick_ns() / 1000000));
      EXPECT_NE(t.find("(watch 100 ms)"), std::string::npos) << t;
    }
    EXPECT_EQ(LoopInspect::figures(loop).slow_calls,
              c.watch_ms != 0 && c.watch_ms <= 150 ? static_cast<uint64_t>(c.slow_calls) : 0u);
    reader.fd = -1;
  }
}

// The boot clock, which the log's rate limit reads, moved on by a minute at
// will; every other clock is the real one.
int64_t g_boot_offset_s = 0;
int shifted_boot_clock(clockid_t id, timespec* t) {
  int r = ::clock_gettime(id, t);
  if (r == 0 && id == CLOCK_BOOTTIME) t->tv_sec += g_boot_offset_s;
  return r;
}

TEST(LoopInspectTest, SlowWatch_AMinuteLater_TheNextLineCountsTheOnesHeldBack) {
  Multiplexer loop;
  LoopInspect::set_slow_watch(loop, 100);
  Pipe p;
  Plain reader(p.r, &loop);
  reader.sleep_ms = 150;
  ASSERT_EQ(loop.register_fd(&reader, POLLIN), 0);
  g_boot_offset_s = 0;
  tarvex::test::ScopedCall<int (*)(clockid_t, timespec*)> clock(&tarvex::sys::Calls::clock_gettime,
                                                                &shifted_boot_clock);
  LogCapture log;
  for (int i = 0; i < 4; ++i) {
    if (i == 3) g_boot_offset_s = 61;
    ASSERT_EQ(::write(p.w, "a", 1), 1);
    tarvex::test::run_until(loop, [&] { return reader.calls == i + 1; });
  }
  std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].find("more since"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("process took"), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find(" (2 more since the last line)\n"), std::string::npos) << texts[1];
  EXPECT_EQ(LoopInspect::figures(loop).slow_calls, 4u);
  reader.fd = -1;
}

TEST(LoopInspectTest, SlowWatch_TimerCallbackNamedBySymbol) {
  Multiplexer loop;
  LoopInspect::set_slow_watch(loop, 100);
  LogCapture log;
  int ms = 120;
  loop.timers.create_timer(0, inspect_test::slow_tick, &ms);
  int fast = 0;
  loop.timers.create_timer(0, inspect_test::exported_tick, &fast);
  tarvex::test::run_until(loop, [&] { return fast == 1; });
  std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("slow callback: timer inspect_test::slow_tick(void*) took ", 0), 0u)
      << texts[0];
  EXPECT_GE(LoopInspect::figures(loop).timers_fired, 2u);
  // Off again: nothing more, and the next slow call after turning it on is
  // the first of a new run, written at once.
  LoopInspect::set_slow_watch(loop, 0);
  EXPECT_EQ(LoopInspect::slow_watch(loop), 0u);
  loop.timers.create_timer(0, inspect_test::slow_tick, &ms);
  tarvex::test::run_until(
      loop, [&] { return loop.timers.timer_list.empty(); }, 1000);
  tarvex::test::run_for(loop, 5);
  EXPECT_EQ(log.texts().size(), 1u);
  LoopInspect::set_slow_watch(loop, 100);
  loop.timers.create_timer(0, inspect_test::slow_tick, &ms);
  tarvex::test::run_for(loop, 200);
  EXPECT_EQ(log.texts().size(), 2u);
}

// A handler that destroys its loop's last reference to itself and the loop
// that dumps itself from inside a call: the watch copes with both.
TEST(LoopInspectTest, SlowWatch_HandlerDeletedInItsOwnCall_AndDumpFromInsideACall) {
  struct SelfDeleting : public FdHandler {
    SelfDeleting(int fd, Multiplexer* m, std::string* dump) : FdHandler(fd, m), dump_(dump) {}
    void process(int) override {
      *dump_ = LoopInspect::dump(*multiplexer);
      usleep(120 * 1000);
      fd = -1;
      delete this;
    }
    std::string* dump_;
  };
  Multiplexer loop;
  LoopInspect::set_slow_watch(loop, 100);
  Pipe p;
  std::string dump;
  auto* h = new SelfDeleting(p.r, &loop, &dump);
  ASSERT_EQ(loop.register_fd(h, POLLIN), 0);
  ASSERT_EQ(::write(p.w, "a", 1), 1);
  LogCapture log;
  tarvex::test::run_until(loop, [&] { return !dump.empty(); });
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_NE(log.texts()[0].find("SelfDeleting fd=" + std::to_string(p.r)), std::string::npos)
      << log.texts()[0];
  std::vector<Line> lines = parse(dump);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["running"], "1");
  EXPECT_GE(std::stoi(lines[0]["passes"]), 1);
}

// A loop deleted by its own slow timer callback, or by a slow handler, with
// the watch on: the line is still written and nothing of the loop is touched
// (ASan and valgrind runs tell).
TEST(LoopInspectTest, LoopDeletedByItsOwnSlowCallback_TheLineIsStillWritten) {
  struct Ender : public FdHandler {
    Ender(int fd, Multiplexer* m) : FdHandler(fd, m) {}
    void process(int) override {
      usleep(120 * 1000);
      Multiplexer* m = multiplexer;
      fd = -1;  // the pipe closes its own end
      delete this;
      delete m;
    }
    static void from_timer(void* loop) {
      usleep(120 * 1000);
      delete static_cast<Multiplexer*>(loop);
    }
  };
  for (bool by_timer : {true, false}) {
    SCOPED_TRACE(by_timer ? "timer" : "handler");
    auto* loop = new Multiplexer;
    LoopInspect::set_slow_watch(*loop, 100);
    Pipe p;
    if (by_timer) {
      ASSERT_NE(loop->timers.create_timer(0, Ender::from_timer, loop), nullptr);
    } else {
      ASSERT_EQ(loop->register_fd(new Ender(p.r, loop), POLLIN), 0);
      ASSERT_EQ(::write(p.w, "a", 1), 1);
    }
    LogCapture log;
    EXPECT_EQ(loop->run(), 0);
    std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(by_timer ? "slow callback: timer " : "Ender fd="), std::string::npos)
        << texts[0];
  }
}

// A loop's record goes with the loop.
TEST(LoopInspectTest, DestroyedLoop_ItsRecordGoesWithIt) {
  auto* loop = new Multiplexer;
  LoopInspect::set_slow_watch(*loop, 100);
  struct Ender {
    static void end(void* l) {
      Multiplexer* m = static_cast<Multiplexer*>(l);
      m->running = false;
    }
  };
  loop->timers.create_timer(0, Ender::end, loop);
  loop->run();
  EXPECT_EQ(LoopInspect::figures(*loop).timers_fired, 1u);
  delete loop;
  // A new loop, perhaps at the same address, starts from nothing.
  Multiplexer fresh;
  EXPECT_EQ(LoopInspect::figures(fresh).timers_fired, 0u);
  EXPECT_EQ(LoopInspect::slow_watch(fresh), 0u);
}

// A daemon forks a helper while its other threads make and drop loops: the
// child's own loop runs and ends, however the fork fell.
TEST(LoopInspectTest, ForkWhileOtherThreadsMakeLoops_ChildsLoopRuns) {
  if (tarvex::test::under_valgrind())
    GTEST_SKIP() << "valgrind reports the other threads' loops as lost in each forked child "
                    "that ends with _exit, and fails it";
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&stop] {
      while (!stop.load()) {
        Multiplexer other;
        LoopInspect::set_slow_watch(other, 5);
      }
    });
  }
  int hung = 0;
  for (int i = 0; i < 40; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Multiplexer child;
      child.timers.create_timer(
          0, [](void* l) { static_cast<Multiplexer*>(l)->running = false; }, &child);
      child.run();
      _exit(LoopInspect::figures(child).timers_fired == 1 ? 0 : 1);
    }
    int status = -1;
    for (int wait = 0; wait < 1000 && waitpid(pid, &status, WNOHANG) != pid; ++wait) usleep(5000);
    if (status == -1) {
      ++hung;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  stop = true;
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(hung, 0);
}

}  // namespace
