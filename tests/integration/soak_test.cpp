// SPDX-License-Identifier: Apache-2.0
// Long-running load with random churn, bounded in count and time. The sizes
// are small by default so the suite stays fast (also under valgrind and
// qemu); TARVEX_SOAK_SCALE=N multiplies them for a real soak, and
// TARVEX_SOAK_SEED picks the random sequence (the seed in use is printed).
//
//   TARVEX_SOAK_SCALE=200 build/dev/tests/integration_soak_test
#include <tarvex/device_file_handler.h>
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/text_scan.h>
#include <tarvex/timer_manager.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"
#include "loop_guard.h"

namespace {

using tarvex::test::open_fd_count;

unsigned scale() {
  const char* s = std::getenv("TARVEX_SOAK_SCALE");
  long v = s != nullptr ? std::strtol(s, nullptr, 10) : 1;
  return v > 0 ? static_cast<unsigned>(v) : 1;
}

uint32_t seed() {
  const char* s = std::getenv("TARVEX_SOAK_SEED");
  uint32_t v =
      s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : std::random_device{}();
  std::printf("soak seed %u (TARVEX_SOAK_SEED), scale %u\n", v, scale());
  return v;
}

// A run that takes longer than this counts as stuck and fails.
constexpr unsigned int kStuckMs = 120000;

// The payload of line `seq` of client `id`: its length and bytes follow from
// the two numbers, so the server checks every byte it gets.
std::string payload(uint32_t id, uint32_t seq) {
  size_t len = (id * 7u + seq * 13u) % 61u;
  std::string p(len, 'a');
  for (size_t i = 0; i < len; ++i) p[i] = static_cast<char>('a' + (id * 31u + seq * 7u + i) % 26u);
  return p;
}
std::string line_of(uint32_t id, uint32_t seq) {
  return std::to_string(id) + " " + std::to_string(seq) + " " + payload(id, seq) + "\n";
}

struct Soak;

// The daemon's side of one client: checks every line, and starts a
// transaction now and then that a timer ends one to three ms later.
class Server : public MessageLineHandler {
 public:
  Server(int fd, Soak* soak, uint32_t id)
      : MessageLineHandler(fd, loop_of(soak), 96, 80), soak_(soak), id_(id) {}
  bool process_line(const uint8_t* line, size_t len) override;
  void on_closed() override;
  void on_error(int err) override { ADD_FAILURE() << "client " << id_ << " read error " << err; }
  static void finish(void* self) {
    auto* s = static_cast<Server*>(self);
    s->tx_timer_ = nullptr;
    s->trans_finished();
  }
  uint32_t next_seq = 0;

 private:
  static Multiplexer* loop_of(Soak* soak);
  Soak* soak_;
  uint32_t id_;
  TimerManager::Timer* tx_timer_ = nullptr;
};

struct Client {
  int fd = -1;  // the client's end, non-blocking
  uint32_t id = 0;
  uint32_t quota = 0;      // lines this client sends in all
  uint32_t generated = 0;  // lines put into `out` so far
  std::string out;         // bytes not yet written
};

struct Soak {
  Multiplexer mux;
  std::mt19937 rng;
  std::vector<std::unique_ptr<Client>> clients;  // live clients
  uint32_t next_id = 0;
  uint32_t clients_total = 0;
  uint32_t clients_closed = 0;
  uint64_t lines_sent = 0;
  uint64_t lines_received = 0;
  std::vector<uint32_t> received_per_client;
  std::vector<uint32_t> quota_per_client;
  TimerManager::Timer* driver = nullptr;

  explicit Soak(uint32_t s) : rng(s) {}
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

  void open_client() {
    int sk[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sk), 0);
    auto c = std::make_unique<Client>();
    c->fd = sk[1];
    c->id = next_id++;
    c->quota = 1 + pick(2 * kLinesPerClient);
    received_per_client.push_back(0);
    quota_per_client.push_back(c->quota);
    auto* server = new Server(sk[0], this, c->id);  // deletes itself when closed
    ASSERT_EQ(mux.register_fd(server, POLLIN), 0);
    clients.push_back(std::move(c));
    ++clients_total;
  }

  // Runs every millisecond or so: writes random chunks for random clients,
  // hangs up clients that have sent everything and opens new ones, all from
  // inside the loop, between and during its passes.
  static void drive(void* self) {
    auto* s = static_cast<Soak*>(self);
    s->driver = nullptr;
    for (int k = 0; k < 16 && !s->clients.empty(); ++k) {
      size_t i = s->pick(static_cast<uint32_t>(s->clients.size()));
      Client& c = *s->clients[i];
      while (c.out.size() < 200 && c.generated < c.quota) {
        c.out += line_of(c.id, c.generated++);
        ++s->lines_sent;
      }
      if (!c.out.empty()) {
        size_t n = 1 + s->pick(static_cast<uint32_t>(c.out.size()));
        ssize_t w = ::write(c.fd, c.out.data(), n);
        if (w > 0) c.out.erase(0, static_cast<size_t>(w));
      }
      if (c.out.empty() && c.generated == c.quota) {
        ::close(c.fd);  // the server reads the end of the stream
        s->clients.erase(s->clients.begin() + static_cast<std::ptrdiff_t>(i));
        if (s->clients_total < s->clients_wanted) s->open_client();
      }
    }
    if (!s->clients.empty()) s->driver = s->mux.timers.create_timer(s->pick(2), drive, s);
  }

  uint32_t clients_wanted = 0;
  static constexpr uint32_t kLinesPerClient = 50;
};

Multiplexer* Server::loop_of(Soak* soak) {
  return &soak->mux;
}

bool Server::process_line(const uint8_t* line, size_t len) {
  // "<id> <seq> <payload>", parsed with the library's own scanners.
  size_t tok_len = 0;
  const uint8_t* tok = get_token(line, len, tok_len);
  unsigned int id = 0;
  unsigned int seq = 0;
  EXPECT_TRUE(tok != nullptr && parse_number(tok, tok_len, id) == 0);
  const uint8_t* rest = tok + tok_len;
  tok = get_token(rest, len - static_cast<size_t>(rest - line), tok_len);
  EXPECT_TRUE(tok != nullptr && parse_number(tok, tok_len, seq) == 0);
  EXPECT_EQ(id, id_);
  EXPECT_EQ(seq, next_seq) << "client " << id_ << ": a line was lost, doubled or reordered";
  const std::string want = payload(id_, next_seq);
  const uint8_t* p = tok + tok_len + 1;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len - static_cast<size_t>(p - line)),
            want);
  ++next_seq;
  ++soak_->lines_received;
  ++soak_->received_per_client[id_];
  if (soak_->pick(8) != 0) return false;
  tx_timer_ = multiplexer->timers.create_timer(1 + soak_->pick(3), finish, this);
  return tx_timer_ != nullptr;
}

void Server::on_closed() {
  EXPECT_EQ(tx_timer_, nullptr);
  Soak* soak = soak_;
  delete this;  // the last step of process(): allowed
  if (++soak->clients_closed == soak->clients_wanted) soak->mux.running = false;
}

TEST(Soak, ManyClientsSendLinesInRandomChunksWithChurn_NoLineLostAndNoDescriptorLeft) {
  const int fds_before = open_fd_count();
  auto owner = std::make_unique<Soak>(seed());
  Soak& soak = *owner;
  // At most kConcurrent clients at a time; each that finishes is replaced
  // until clients_wanted have come and gone.
  constexpr uint32_t kConcurrent = 200;
  soak.clients_wanted = 2 * kConcurrent * scale();
  for (uint32_t i = 0; i < kConcurrent; ++i) soak.open_client();
  soak.driver = soak.mux.timers.create_timer(0, Soak::drive, &soak);
  tarvex::test::LoopGuard watchdog(soak.mux, kStuckMs);
  ASSERT_EQ(soak.mux.run(), 0);
  ASSERT_FALSE(watchdog.fired()) << soak.clients_closed << " of " << soak.clients_wanted
                                 << " closed";
  watchdog.disarm();

  EXPECT_EQ(soak.clients_closed, soak.clients_wanted);
  EXPECT_EQ(soak.lines_received, soak.lines_sent);
  EXPECT_EQ(soak.received_per_client, soak.quota_per_client);
  EXPECT_TRUE(soak.mux.entries.empty());
  EXPECT_TRUE(soak.mux.timers.timer_list.empty());
  std::printf("%u clients, %llu lines\n", soak.clients_total,
              static_cast<unsigned long long>(soak.lines_received));
  // A loop this big keeps an epoll set, its one descriptor, while it lives.
  owner.reset();
  EXPECT_EQ(open_fd_count(), fds_before);
}

// Random create, delete, move and run on a real clock: every timer that is
// not deleted fires exactly once, and a deleted one never.
struct TimerSoak {
  TimerManager tm;
  std::vector<int> fire_count;
  std::vector<bool> deleted;
  std::vector<TimerManager::Timer*> handles;  // null once fired or deleted

  struct Ctx {
    TimerSoak* soak;
    size_t id;
  };
  std::vector<std::unique_ptr<Ctx>> ctx;

  static void fired(void* p) {
    auto* c = static_cast<Ctx*>(p);
    TimerSoak* s = c->soak;
    ++s->fire_count[c->id];
    s->handles[c->id] = nullptr;
  }
};

TEST(Soak, HundredsOfThousandsOfTimerOperations_EachLiveTimerFiresOnceAndNoneLeaks) {
  std::mt19937 rng(seed());
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  TimerSoak s;
  std::vector<size_t> live;  // ids that may still be pending
  const uint32_t ops = 100000 * scale();
  for (uint32_t op = 0; op < ops; ++op) {
    uint32_t what = pick(10);
    if (what < 4 || live.empty()) {
      size_t id = s.fire_count.size();
      s.fire_count.push_back(0);
      s.deleted.push_back(false);
      s.ctx.push_back(std::make_unique<TimerSoak::Ctx>(TimerSoak::Ctx{&s, id}));
      s.handles.push_back(s.tm.create_timer(pick(4), TimerSoak::fired, s.ctx.back().get()));
      ASSERT_NE(s.handles.back(), nullptr);
      live.push_back(id);
    } else {
      size_t k = pick(static_cast<uint32_t>(live.size()));
      size_t id = live[k];
      TimerManager::Timer* h = s.handles[id];
      if (h == nullptr) {  // fired already
        live[k] = live.back();
        live.pop_back();
      } else if (what < 6) {
        s.tm.del_timer(h);
        s.handles[id] = nullptr;
        s.deleted[id] = true;
        live[k] = live.back();
        live.pop_back();
      } else if (what < 8) {
        ASSERT_EQ(s.tm.set_new_due_time(h, pick(4)), 0);
      } else {
        s.tm.run();
      }
    }
    // Keep the list short enough that each insertion walk stays cheap: the
    // earliest timer is made due now and fired.
    while (s.tm.timer_list.size() > 64) {
      ASSERT_EQ(s.tm.set_new_due_time(s.tm.timer_list.front(), 0), 0);
      s.tm.run();
    }
  }
  // Bring every pending timer forward to now, then fire them all.
  for (TimerManager::Timer* h : s.handles) {
    if (h != nullptr) {
      ASSERT_EQ(s.tm.set_new_due_time(h, 0), 0);
    }
  }
  s.tm.run();
  EXPECT_TRUE(s.tm.timer_list.empty());
  size_t fired = 0;
  for (size_t id = 0; id < s.fire_count.size(); ++id) {
    ASSERT_EQ(s.fire_count[id], s.deleted[id] ? 0 : 1) << "timer " << id;
    fired += static_cast<size_t>(s.fire_count[id]);
  }
  std::printf("%u operations, %zu timers, %zu fired\n", ops, s.fire_count.size(), fired);
}

// A million lines (times the scale) through one MessageLineHandler in random
// chunks, straight through process_data as its read step hands them over, with
// a transaction now and then: every line arrives once, whole and in order.
class Counter : public MessageLineHandler {
 public:
  Counter(int fd, Multiplexer* mux) : MessageLineHandler(fd, mux, 128, 100) {}
  bool process_line(const uint8_t* line, size_t len) override {
    // Line n is n's decimal digits followed by (n % 37) copies of 'x'.
    size_t digits = 0;
    unsigned int n = 0;
    ok = ok && parse_number(line, len, n, digits) == 0 && n == next && len == digits + next % 37u &&
         (len == digits || find_str(line + digits, len - digits,
                                    reinterpret_cast<const uint8_t*>("x"), 1) == line + digits);
    ++next;
    return next % 101u == 0;  // a transaction every 101 lines
  }
  void on_closed() override {}
  void on_error(int) override { ok = false; }
  unsigned int next = 0;
  bool ok = true;
};

TEST(Soak, AMillionLinesInRandomChunksThroughOneLineHandler_EachArrivesOnceInOrder) {
  std::mt19937 rng(seed());
  Multiplexer mux;
  // An open, registered descriptor (nothing is read from it), so that
  // trans_finished() hands on the waiting lines and asks for POLLIN again.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Counter h(p[0], &mux);
  ASSERT_EQ(mux.register_fd(&h, POLLIN), 0);
  const unsigned int lines = 1000000u * scale();
  std::string stream;
  unsigned int made = 0;
  while (h.next < lines) {
    while (stream.size() < 4096 && made < lines) {
      stream += std::to_string(made) + std::string(made % 37u, 'x') + "\n";
      ++made;
    }
    // One read: as many bytes as the stream has and the buffer takes.
    DataBuffer& b = h.buffer;
    size_t room = b.capacity - b.offset - b.length;
    size_t n = std::min<size_t>({room, stream.size(), 1 + rng() % 200});
    ASSERT_GT(n, 0u) << "no room in the buffer at line " << h.next;
    std::memcpy(b.data + b.offset + b.length, stream.data(), n);
    stream.erase(0, n);
    b.length += n;
    h.process_data(b);
    if (h.trans_pending) h.trans_finished();
    ASSERT_TRUE(h.ok) << "at line " << h.next;
  }
  EXPECT_EQ(h.next, lines);
  EXPECT_TRUE(stream.empty());
  EXPECT_EQ(h.buffer.length, 0u);
  EXPECT_FALSE(h.discarding);
  EXPECT_EQ(mux.entries.at(0).events, POLLIN);
  ::close(p[1]);  // the handler closes its end
}

// A device on a pty whose master hangs up and comes back again and again.
// The daemon's reaction to a hang-up is its own (the library only logs it):
// close, then start_open, which either finds the new terminal at once or
// retries by timer until it appears. Every byte the master wrote before its
// hang-up arrives, and no descriptor or timer is left behind.
class PtyDevice : public DeviceFileHandler {
 public:
  PtyDevice(const std::string& path, Multiplexer* mux) : DeviceFileHandler(path, 64, mux, true) {}
  void process(int events) override {
    DeviceFileHandler::process(events);
    if ((events & (POLLHUP | POLLERR)) != 0) {
      ++hangups;
      close_unreg();
      start_open(false, true);
    }
  }
  int process_data(DataBuffer& buf) override {
    received.append(reinterpret_cast<const char*>(buf.data + buf.offset), buf.length);
    buf.offset = 0;
    buf.length = 0;
    if (received.size() >= wanted) multiplexer->running = false;
    return 0;
  }
  static void opened(DeviceFileHandler* h, void*) {
    auto* d = static_cast<PtyDevice*>(h);
    ++d->opens;
    if (d->stop_on_open) d->multiplexer->running = false;
  }
  std::string received;
  size_t wanted = 0;
  int hangups = 0;
  int opens = 0;
  bool stop_on_open = false;
};

struct PtyRound {
  std::string link;
  std::unique_ptr<tarvex::test::Pty> next;
  static void bring_back(void* self) {
    auto* r = static_cast<PtyRound*>(self);
    r->next = std::make_unique<tarvex::test::Pty>(false);
    ::unlink(r->link.c_str());
    ASSERT_EQ(::symlink(r->next->slave_path.c_str(), r->link.c_str()), 0);
  }
};

TEST(Soak, PtyMasterHangsUpAndComesBackManyTimes_NoByteLostAndNothingLeft) {
  std::mt19937 rng(seed());
  const int rounds = 20 * static_cast<int>(scale());
  const int fds_before = open_fd_count();
  tarvex::test::TempDir dir;
  PtyRound round;
  round.link = dir.file("tty");
  auto pty = std::make_unique<tarvex::test::Pty>(false);
  ASSERT_EQ(::symlink(pty->slave_path.c_str(), round.link.c_str()), 0);
  int retries = 0;
  tarvex::test::LogCapture log;
  {
    Multiplexer mux;
    PtyDevice dev(round.link, &mux);
    dev.reopen_delay = 2;
    dev.register_open_notify(PtyDevice::opened, nullptr);
    ASSERT_EQ(dev.start_open(false, true), 0);
    ASSERT_GE(dev.fd, 0);
    tarvex::test::LoopGuard watchdog(mux, kStuckMs);
    std::string sent;
    for (int r = 0; r < rounds; ++r) {
      SCOPED_TRACE("round " + std::to_string(r));
      std::string msg(1 + rng() % 300, '\0');
      for (char& c : msg) c = static_cast<char>(rng());
      ASSERT_EQ(::write(pty->master, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
      sent += msg;
      dev.wanted = sent.size();
      dev.stop_on_open = false;
      mux.running = true;
      ASSERT_EQ(mux.run(), 0);
      ASSERT_EQ(dev.received.size(), sent.size()) << "stuck";

      // Hang up. Every fifth time the terminal is away for a while, so the
      // handler retries until it comes back; else it is there at once.
      dev.stop_on_open = true;
      mux.running = true;
      if (r % 5 == 4) {
        ++retries;
        ::unlink(round.link.c_str());
        ASSERT_EQ(::symlink(dir.file("absent").c_str(), round.link.c_str()), 0);
        pty.reset();
        mux.timers.create_timer(10, PtyRound::bring_back, &round);
      } else {
        PtyRound::bring_back(&round);
        pty.reset();
      }
      int opens = dev.opens;
      ASSERT_EQ(mux.run(), 0);
      ASSERT_EQ(dev.opens, opens + 1) << "stuck";
      pty = std::move(round.next);
    }
    watchdog.disarm();
    EXPECT_EQ(dev.received, sent);
    EXPECT_EQ(dev.hangups, rounds);
    EXPECT_EQ(dev.opens, rounds + 1);
    EXPECT_EQ(dev.reopen_timer, nullptr);
    EXPECT_TRUE(mux.timers.timer_list.empty());
  }
  size_t successes = 0;
  size_t failures = 0;
  for (const std::string& line : log.texts()) {
    if (line == "start_open: open " + round.link + " success\n") ++successes;
    if (line.rfind("start_open: open " + round.link + " failed", 0) == 0) ++failures;
  }
  EXPECT_EQ(successes, static_cast<size_t>(rounds + 1));
  EXPECT_GE(failures, static_cast<size_t>(retries));
  pty.reset();
  EXPECT_EQ(open_fd_count(), fds_before);
}

}  // namespace
