// SPDX-License-Identifier: Apache-2.0
// A timeout that first serves what its descriptor already holds: after a
// stall, the reply that came in time wins over the timeout due in the same
// pass, and the loop hands no event out twice.
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/waiting_events.h>

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fds.h"
#include "log_capture.h"

namespace {

using tarvex::test::LogCapture;
using tarvex::test::Pipe;

// Reads what comes; counts its calls and the reads that found nothing.
class Reader : public FdHandler {
 public:
  Reader(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  void process(int events) override {
    ++calls;
    if ((events & POLLIN) == 0) return;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else {
      ++empty_reads;
    }
  }
  int calls = 0;
  int empty_reads = 0;
  std::string got;
};

// A request waiting for its reply on `reader`, with a timeout.
struct Request {
  Multiplexer* loop;
  Reader* reader;
  bool serve_first;
  std::string outcome;  // "reply" or "timeout"
  static void on_timeout(void* p) {
    auto* r = static_cast<Request*>(p);
    if (r->serve_first) {
      EXPECT_EQ(serve_waiting_events(r->reader), 1);
    }
    r->outcome = r->reader->got.empty() ? "timeout" : "reply";
    r->loop->running = false;
  }
};

void stall(void* ms) {
  usleep(static_cast<useconds_t>(*static_cast<int*>(ms)) * 1000);
}

TEST(ServeWaitingEventsTest, AfterAStall_TheReplyThatCameInTimeWinsOverTheTimeout) {
  for (bool serve_first : {false, true}) {
    SCOPED_TRACE(serve_first ? "timeout serves what waits first" : "timeout alone");
    Multiplexer loop;
    Pipe p;
    Reader reader(dup(p.r), &loop);
    loop.register_fd(&reader, POLLIN);
    Request request{&loop, &reader, serve_first, ""};
    // A long pass: 150 ms in one hook. The device answers 10 ms in, well
    // within the request's 50 ms; after the stall the loop's next poll sees
    // the reply and the due timeout together.
    int stall_ms = 150;
    loop.timers.create_timer(0, stall, &stall_ms);
    loop.timers.create_timer(50, Request::on_timeout, &request);
    std::thread device([&] {
      usleep(10 * 1000);
      ASSERT_EQ(::write(p.w, "42 OK\n", 6), 6);
    });
    LogCapture log;
    loop.run();
    device.join();
    loop.timers.clear();
    if (serve_first) {
      EXPECT_EQ(request.outcome, "reply");
      EXPECT_EQ(reader.got, "42 OK\n");
      // Served once, from the timeout; the loop did not hand the same
      // event out again afterwards.
      EXPECT_EQ(reader.calls, 1);
      EXPECT_EQ(reader.empty_reads, 0);
    } else {
      EXPECT_EQ(request.outcome, "timeout") << "the fixed order: timers before handlers";
    }
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(ServeWaitingEventsTest,
     ServesWhatArrivedAfterThePoll_NothingWhenNothingWaits_RefusesBadHandlers) {
  Multiplexer loop;
  Pipe p;
  Reader reader(dup(p.r), &loop);
  // Not registered: nothing is polled or called.
  errno = 0;
  EXPECT_EQ(serve_waiting_events(&reader), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(serve_waiting_events(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  loop.register_fd(&reader, POLLIN);
  EXPECT_EQ(serve_waiting_events(&reader), 0);
  EXPECT_EQ(reader.calls, 0);
  // Bytes that came after the loop's last poll are found by a poll of its own.
  ASSERT_EQ(::write(p.w, "late\n", 5), 5);
  EXPECT_EQ(serve_waiting_events(&reader), 1);
  EXPECT_EQ(reader.got, "late\n");
  EXPECT_EQ(reader.calls, 1);
  EXPECT_EQ(serve_waiting_events(&reader), 0);
  reader.close();
  errno = 0;
  EXPECT_EQ(serve_waiting_events(&reader), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
