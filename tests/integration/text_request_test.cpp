// SPDX-License-Identifier: Apache-2.0
// The road of one text request through the library: a client writes lines into
// a socket served by a MessageLineHandler subclass; each line queues a
// Transaction whose work completes later on a timer of the same loop; the
// reply is written back and the handler resumes reading. Some requests are
// pipelined (two lines in one write, the client waiting for both replies).
#include <tarvex/data_buffer.h>
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/transaction.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "loop_guard.h"

namespace {

// How long a test waits for anything before it counts as stuck.
constexpr int kStuckMs = 5000;
// Delay of the simulated work behind each request.
constexpr unsigned int kWorkMs = 2;

// One request: its work is a timer; when it fires, the request finishes with
// the line's length as its result.
class Request : public Transaction {
 public:
  Request(TransactionManager* manager, Multiplexer* loop, std::string line)
      : Transaction(manager), loop(loop), line(std::move(line)) {}
  int start() override {
    return loop->timers.create_timer(kWorkMs, work_done, this) != nullptr ? 1 : 0;
  }
  void cancel() override {}
  static void work_done(void* self) {
    auto* r = static_cast<Request*>(self);
    r->finish(0, static_cast<unsigned int>(r->line.size()));
  }
  Multiplexer* loop;
  std::string line;
};

class RequestServer : public MessageLineHandler {
 public:
  RequestServer(int fd, Multiplexer* loop) : MessageLineHandler(fd, loop, 256, 64) {}

  bool process_line(const uint8_t* line, size_t len) override {
    auto* r =
        new Request(&queue, multiplexer, std::string(reinterpret_cast<const char*>(line), len));
    r->user_data = this;
    r->callback = on_request_done;
    queue.queue_trans(r);
    started.push_back(r->line);
    return true;
  }
  void on_closed() override { multiplexer->running = false; }
  void on_error(int err) override { errors.push_back(err); }

  // The request's callback: reply, free the request, resume the handler.
  static void on_request_done(void* user_data, Transaction* t) {
    auto* self = static_cast<RequestServer*>(user_data);
    auto* r = static_cast<Request*>(t);
    EXPECT_EQ(t->state, Transaction::kFinished);
    EXPECT_TRUE(self->trans_pending);
    std::string reply = "done " + r->line + " " + std::to_string(r->result >> 16) + "\n";
    DataBuffer out(reply.size());
    std::memcpy(out.data, reply.data(), reply.size());
    out.length = reply.size();
    EXPECT_EQ(self->write(out), static_cast<ssize_t>(reply.size()));
    self->finished.push_back(r->line);
    delete r;
    self->trans_finished();
  }

  TransactionManager queue;
  std::vector<std::string> started;
  std::vector<std::string> finished;
  std::vector<int> errors;
};

// Reads from `fd` until `want` bytes have come or nothing comes for kStuckMs.
std::string read_exactly(int fd, size_t want) {
  std::string got;
  char tmp[256];
  while (got.size() < want) {
    if (!(tarvex::test::wait_for(fd, POLLIN, kStuckMs) & POLLIN)) break;
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    got.append(tmp, static_cast<size_t>(n));
  }
  return got;
}

TEST(TextRequestTest, Requests_IncludingPipelinedOnes_AreAllServedAndRepliedInOrder) {
  tarvex::test::SocketPair pair;
  Multiplexer loop;
  auto* server = new RequestServer(pair.a, &loop);
  pair.a = -1;
  ASSERT_EQ(loop.register_fd(server, POLLIN), 0);

  tarvex::test::LoopGuard guard(loop, 2 * kStuckMs);
  ASSERT_TRUE(guard.armed());

  // The client: one request, then two in a single write, then one split over
  // two writes; each time it waits for every reply before going on, then it
  // hangs up.
  const int client = pair.b;
  std::string replies;
  std::thread client_thread([client, &replies] {
    auto send = [client](const char* s) {
      return ::write(client, s, std::strlen(s)) == static_cast<ssize_t>(std::strlen(s));
    };
    if (!send("hello\n")) return;
    replies += read_exactly(client, std::strlen("done hello 5\n"));
    if (!send("one\ntwo three\n")) return;
    replies += read_exactly(client, std::strlen("done one 3\ndone two three 9\n"));
    if (!send("spl")) return;
    if (!send("it\n")) return;
    replies += read_exactly(client, std::strlen("done split 5\n"));
    ::shutdown(client, SHUT_WR);
  });

  EXPECT_EQ(loop.run(), 0);
  client_thread.join();

  EXPECT_FALSE(guard.fired()) << "a request was never served";
  EXPECT_EQ(replies, "done hello 5\ndone one 3\ndone two three 9\ndone split 5\n");
  const std::vector<std::string> expected = {"hello", "one", "two three", "split"};
  EXPECT_EQ(server->started, expected);
  EXPECT_EQ(server->finished, expected);
  EXPECT_TRUE(server->queue.trans_list.empty());
  EXPECT_TRUE(server->errors.empty());
  EXPECT_EQ(server->fd, -1);  // the hang-up ended the stream
  delete server;
}

}  // namespace
