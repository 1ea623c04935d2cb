// SPDX-License-Identifier: Apache-2.0
// What a peer's input costs every line reader of the library, whatever its
// buffer: a long line that arrives in many small reads, many pipelined
// requests that each start a transaction, and log lines for over-long lines. Each reader of the
// table is fed the same reads from memory through the system-call seam, so that the library's own
// work (searching and moving bytes) is most of what is measured. A new line
// reader joins by adding a Probe and a row to kReaders.
#include <tarvex/device_line_handler.h>
#include <tarvex/line_connection.h>
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"
#include "sys_fault.h"

namespace {

// What the readers were handed.
struct Record {
  size_t lines = 0;
  size_t last_len = 0;
  size_t bytes = 0;  // in lines, newlines left out
};

// One reader under test, driven as the loop would drive it.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual void read_once() = 0;  // one readiness report for input: one read
  virtual void finish() = 0;     // the transaction of the last request is over
  virtual DataBuffer& buffer() = 0;
  Record rec;
  bool transactions = false;  // every line starts a transaction
};

class LineProbe : public Probe {
  class Handler : public MessageLineHandler {
   public:
    Handler(int fd, Multiplexer* m, unsigned long size, unsigned long max, Probe* probe)
        : MessageLineHandler(fd, m, size, max), probe_(probe) {}
    bool process_line(const uint8_t*, size_t len) override {
      ++probe_->rec.lines;
      probe_->rec.last_len = len;
      probe_->rec.bytes += len;
      return probe_->transactions;
    }
    void on_closed() override { ADD_FAILURE() << "closed"; }
    void on_error(int err) override { ADD_FAILURE() << "error " << err; }

   private:
    Probe* probe_;
  };

 public:
  LineProbe(int fd, Multiplexer* m, unsigned long size, unsigned long max)
      : h_(fd, m, size, max, this) {
    m->register_fd(&h_, POLLIN);
  }
  void read_once() override { h_.process(POLLIN); }
  void finish() override { h_.trans_finished(); }
  DataBuffer& buffer() override { return h_.buffer; }

 private:
  Handler h_;
};

class ConnectionProbe : public Probe {
  class Connection : public LineConnection {
   public:
    Connection(int fd, Multiplexer* m, unsigned long size, unsigned long max, Probe* probe)
        : LineConnection(fd, m, size, max, 1 << 16, 1 << 14), probe_(probe) {}
    bool on_request(const uint8_t*, size_t len) override {
      ++probe_->rec.lines;
      probe_->rec.last_len = len;
      probe_->rec.bytes += len;
      return probe_->transactions;
    }
    void on_disconnect(int err) override { ADD_FAILURE() << "disconnected " << err; }

   private:
    Probe* probe_;
  };

 public:
  ConnectionProbe(int fd, Multiplexer* m, unsigned long size, unsigned long max)
      : c_(fd, m, size, max, this) {
    c_.start();
  }
  void read_once() override { c_.process(POLLIN); }
  void finish() override { c_.trans_finished(); }
  DataBuffer& buffer() override { return c_.buffer; }

 private:
  Connection c_;
};

class DeviceProbe : public Probe {
  class Device : public DeviceLineHandler {
   public:
    Device(Multiplexer* m, unsigned long size, unsigned long max, Probe* probe)
        : DeviceLineHandler("/dev/null", m, false, size, max), probe_(probe) {}
    bool process_line(const uint8_t*, size_t len) override {
      ++probe_->rec.lines;
      probe_->rec.last_len = len;
      probe_->rec.bytes += len;
      return probe_->transactions;
    }
    void on_gone(int err) override { ADD_FAILURE() << "gone " << err; }

   private:
    Probe* probe_;
  };

 public:
  // The reads come from the seam: the device opened is only a descriptor.
  DeviceProbe(int fd, Multiplexer* m, unsigned long size, unsigned long max)
      : d_(m, size, max, this) {
    ::close(fd);
    EXPECT_EQ(d_.start_open(false, true), 0);
  }
  void read_once() override { d_.process(POLLIN); }
  void finish() override { d_.trans_finished(); }
  DataBuffer& buffer() override { return d_.buffer; }

 private:
  Device d_;
};

using Make = std::function<std::unique_ptr<Probe>(int fd, Multiplexer*, unsigned long size,
                                                  unsigned long max_line_len)>;
struct Reader {
  const char* name;
  Make make;
  const char* dropped_since;  // its line a minute after 2000 drops, the first one logged
};

const Reader kReaders[] = {
    {"MessageLineHandler",
     [](int fd, Multiplexer* m, unsigned long size, unsigned long max) -> std::unique_ptr<Probe> {
       return std::make_unique<LineProbe>(fd, m, size, max);
     },
     "line longer than 50 bytes dropped 2000 times since the last line\n"},
    {"LineConnection",
     [](int fd, Multiplexer* m, unsigned long size, unsigned long max) -> std::unique_ptr<Probe> {
       return std::make_unique<ConnectionProbe>(fd, m, size, max);
     },
     "line longer than 50 bytes dropped 2000 times since the last line\n"},
    {"DeviceLineHandler",
     [](int fd, Multiplexer* m, unsigned long size, unsigned long max) -> std::unique_ptr<Probe> {
       return std::make_unique<DeviceProbe>(fd, m, size, max);
     },
     "line longer than 50 bytes dropped (1999 more since the last line)\n"},
};

// The bytes every read returns, from the front of `g_source` on (a read takes
// what fits); `g_repeat` serves the same bytes again on every read instead.
std::string g_source;
size_t g_at = 0;
bool g_repeat = false;

ssize_t read_source(int, void* buf, size_t room) {
  const size_t n = std::min(room, g_source.size() - g_at);
  std::memcpy(buf, g_source.data() + g_at, n);
  if (!g_repeat) g_at += n;
  return static_cast<ssize_t>(n);
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class LineReadersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    g_source.clear();
    g_at = 0;
    g_repeat = false;
  }
  Multiplexer loop;
};

TEST_F(LineReadersTest, LongLineInSmallReads_CostsTimeInProportionToItsLength) {
  // 4 MiB in 16384 reads of 256 bytes, once as one line and once as lines of
  // 256 bytes: the same reads and bytes. Searching the unfinished line again
  // from its start on every read would search 32 GiB for the one line.
  constexpr size_t kRead = 256;
  constexpr size_t kReads = 16384;
  constexpr double kTolerance = 8.0;  // the one line may cost this many times the short ones
  tarvex::test::ScopedCall feed(&tarvex::sys::Calls::read, &read_source);
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    auto run = [&](bool one_line) {
      tarvex::test::SocketPair pair;
      std::unique_ptr<Probe> p = reader.make(pair.a, &loop, kRead * kReads + 1, kRead * kReads);
      pair.a = -1;
      DataBuffer& buf = p->buffer();
      std::memset(buf.data, 0, buf.capacity);  // its pages are not part of the figure
      g_repeat = true;
      g_source.assign(kRead, 'x');
      if (!one_line) g_source.back() = '\n';
      const double start = cpu_seconds();
      for (size_t i = 0; i < kReads; ++i) {
        if (i == kReads - 1) g_source.back() = '\n';
        p->read_once();
      }
      const double spent = cpu_seconds() - start;
      EXPECT_EQ(p->rec.lines, one_line ? 1U : kReads);
      EXPECT_EQ(p->rec.last_len, one_line ? kRead * kReads - 1 : kRead - 1);
      return spent;
    };
    const double short_lines = run(false);
    const double one_line = run(true);
    EXPECT_LT(one_line, kTolerance * short_lines)
        << "one line: " << one_line << " s, short lines: " << short_lines << " s";
  }
}

TEST_F(LineReadersTest, PipelinedTransactions_CostPerRequestIndependentOfBufferSize) {
  // 64 Ki two-byte requests sent at once, each one a transaction that ends
  // before the next is served, through a 1 KiB and a 128 KiB buffer. Moving
  // what is left of the buffer at the end of every transaction would move
  // 4 GiB through the large buffer and 32 MiB through the small one.
  constexpr size_t kRequests = 65536;
  constexpr double kTolerance = 4.0;  // the large buffer may cost this many times the small one
  constexpr int kRounds = 3;          // the best of these, against a busy machine
  tarvex::test::ScopedCall feed(&tarvex::sys::Calls::read, &read_source);
  std::string requests;
  for (size_t i = 0; i < kRequests; ++i)
    requests += static_cast<char>('a' + i % 26) + std::string("\n");
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    auto run = [&](unsigned long size) {
      double best = 1e9;
      for (int round = 0; round < kRounds; ++round) {
        tarvex::test::SocketPair pair;
        std::unique_ptr<Probe> p = reader.make(pair.a, &loop, size, 64);
        pair.a = -1;
        p->transactions = true;
        std::memset(p->buffer().data, 0, p->buffer().capacity);
        g_source = requests;
        g_at = 0;
        const double start = cpu_seconds();
        size_t reads = 0;
        while (p->rec.lines < kRequests && reads <= requests.size()) {
          const size_t before = p->rec.lines;
          p->finish();
          if (p->rec.lines == before) {
            p->read_once();
            ++reads;
          }
        }
        best = std::min(best, cpu_seconds() - start);
        EXPECT_EQ(p->rec.lines, kRequests);
        EXPECT_EQ(p->rec.bytes, kRequests);
      }
      return best;
    };
    const double small = run(1024);
    const double large = run(128 * 1024 + 1);
    EXPECT_LT(large, kTolerance * small) << "1 KiB: " << small << " s, 128 KiB: " << large << " s";
  }
}

// The throttle's clock runs this far ahead of the boot-time clock.
int64_t g_skew_ms = 0;

int skewed_clock(clockid_t id, timespec* t) {
  const int r = clock_gettime(id, t);
  t->tv_sec += static_cast<time_t>(g_skew_ms / 1000);
  return r;
}

TEST_F(LineReadersTest, FloodOfOverlongLines_LogsTheFirstThenOneAMinuteWithTheCount) {
  // 2000 lines of 100 bytes above a limit of 50, one per read: one line in the
  // log; a minute later the next drop gives the count since.
  constexpr unsigned long kMax = 50;
  constexpr size_t kLines = 2000;
  tarvex::test::ScopedCall feed(&tarvex::sys::Calls::read, &read_source);
  tarvex::test::ScopedCall clock(&tarvex::sys::Calls::clock_gettime, &skewed_clock);
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    g_skew_ms = 0;
    tarvex::test::SocketPair pair;
    std::unique_ptr<Probe> p = reader.make(pair.a, &loop, 4096, kMax);
    pair.a = -1;
    tarvex::test::LogCapture log;
    g_repeat = true;
    g_source = std::string(100, 'x') + "\n";
    for (size_t i = 0; i < kLines; ++i) p->read_once();
    auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_NE(texts[0].find("line longer than 50 bytes dropped\n"), std::string::npos) << texts[0];

    g_skew_ms = 60000;
    p->read_once();
    g_source = "ok\n";
    p->read_once();
    texts = log.texts();
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_NE(texts[1].find(reader.dropped_since), std::string::npos) << texts[1];
    EXPECT_EQ(p->rec.lines, 1U);
    EXPECT_EQ(p->rec.last_len, 2U);
  }
}

}  // namespace
