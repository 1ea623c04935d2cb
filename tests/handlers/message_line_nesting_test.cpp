// SPDX-License-Identifier: Apache-2.0
// trans_finished() called across two line handlers from inside their
// process_line: each handler's own pass over its buffer must stay the only one.
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"

namespace {

using Lines = std::vector<std::string>;

class Recorder : public MessageLineHandler {
 public:
  Recorder(int fd, Multiplexer* m) : MessageLineHandler(fd, m, 64, 16) {}
  bool process_line(const uint8_t* line, size_t len) override {
    std::string s(reinterpret_cast<const char*>(line), len);
    lines.push_back(s);
    if (on_line) on_line(s);
    return starts && starts(s);
  }
  void on_closed() override {}
  void on_error(int) override {}
  int mask() {
    size_t i = multiplexer->find_handler(this);
    return i == multiplexer->entries.size() ? -1 : multiplexer->entries[i].events;
  }

  Lines lines;
  std::function<bool(const std::string&)> starts;
  std::function<void(const std::string&)> on_line;
};

// Runs one pass of the loop: a timer due at once clears `running`.
void pump(Multiplexer& loop) {
  loop.running = true;
  loop.timers.create_timer(
      0, +[](void* m) { static_cast<Multiplexer*>(m)->running = false; }, &loop);
  ASSERT_EQ(loop.run(), 0);
}

TEST(MessageLineNestingTest, TransFinishedCrossingTwoHandlers_ServesEachBufferInOnePass) {
  tarvex::test::SocketPair pa, pb;
  Multiplexer loop;
  Recorder a(pa.a, &loop);
  Recorder b(pb.a, &loop);
  pa.a = pb.a = -1;  // owned by the handlers now
  ASSERT_EQ(loop.register_fd(&a, POLLIN), 0);
  ASSERT_EQ(loop.register_fd(&b, POLLIN), 0);

  // b is paused by a transaction, with b2 waiting in its buffer.
  b.starts = [](const std::string& s) { return s == "b1"; };
  ASSERT_EQ(::write(pb.b, "b1\nb2\n", 6), 6);
  pump(loop);
  ASSERT_EQ(b.lines, (Lines{"b1"}));
  ASSERT_TRUE(b.trans_pending);

  // a1 starts a transaction and, while a is inside process_line, finishes
  // b's. b's waiting line b2 then finishes a's transaction from inside b's
  // process_line: a must only note it, not start a second pass over its own
  // buffer, and go on with a2 itself.
  a.starts = [](const std::string& s) { return s == "a1"; };
  a.on_line = [&](const std::string& s) {
    if (s == "a1") b.trans_finished();
  };
  b.on_line = [&](const std::string& s) {
    if (s == "b2") a.trans_finished();
  };
  ASSERT_EQ(::write(pa.b, "a1\na2\n", 6), 6);
  pump(loop);

  EXPECT_EQ(a.lines, (Lines{"a1", "a2"}));
  EXPECT_FALSE(a.trans_pending);
  EXPECT_EQ(a.mask(), POLLIN);
  EXPECT_EQ(b.lines, (Lines{"b1", "b2"}));
  EXPECT_FALSE(b.trans_pending);
  EXPECT_EQ(b.mask(), POLLIN);
  EXPECT_EQ(a.buffer.length, 0u);
  EXPECT_EQ(b.buffer.length, 0u);
}

}  // namespace
