// SPDX-License-Identifier: Apache-2.0
// A daemon of the kind the README describes, served by the library as a real
// one would be: an abstract listening socket whose clients are checked by user
// id, one MessageLineHandler per client, each line a Transaction whose work
// ends on a timer and whose reply is written back, a device on a pty and a
// worker thread. It must survive what clients and the daemon's own code do in
// the field: a client hanging up before its reply (SIGPIPE keeps its default
// disposition here, so a raised one ends this program), a burst of clients
// connecting before the first accept, and a helper program started with exec,
// which must find none of the daemon's descriptors.
#include <tarvex/data_buffer.h>
#include <tarvex/data_notifier.h>
#include <tarvex/device_file_handler.h>
#include <tarvex/local_socket.h>
#include <tarvex/message_line_handler.h>
#include <tarvex/multiplexer.h>
#include <tarvex/peer_cred.h>
#include <tarvex/thread_base.h>
#include <tarvex/transaction.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "idle_worker.h"
#include "log_capture.h"
#include "sigpipe_watch.h"

namespace {

using tarvex::test::LogCapture;

// How long the loop may run before the test counts as stuck.
constexpr unsigned int kStuckMs = 5000;
// Delay of the work behind each request.
constexpr unsigned int kWorkMs = 5;

class Daemon;

// One request: its work is a timer; the reply is the line's length.
class Request : public Transaction {
 public:
  Request(TransactionManager* manager, Multiplexer* loop, std::string line)
      : Transaction(manager), line(std::move(line)), loop_(loop) {}
  int start() override { return loop_->timers.create_timer(kWorkMs, done, this) != nullptr; }
  void cancel() override {}
  static void done(void* self) {
    auto* r = static_cast<Request*>(self);
    r->finish(0, static_cast<unsigned int>(r->line.size()));
  }

  std::string line;

 private:
  Multiplexer* loop_;
};

class Client : public MessageLineHandler {
 public:
  Client(int fd, Daemon* daemon);
  ~Client() override;
  bool process_line(const uint8_t* line, size_t len) override;
  void on_closed() override { delete this; }
  void on_error(int) override { delete this; }
  static void on_done(void* self, Transaction* t);

 private:
  Daemon* daemon_;
  TransactionManager queue_;
};

// The device: a terminal whose input the daemon only counts.
class Device : public DeviceFileHandler {
 public:
  Device(const std::string& path, Multiplexer* loop) : DeviceFileHandler(path, 256, loop, true) {}
  int process_data(DataBuffer& buf) override {
    buf.offset = 0;
    buf.length = 0;
    return 0;
  }
};

// A worker with a loop of its own that does nothing but run.
using Worker = tarvex::test::IdleWorker;

class Daemon {
 public:
  explicit Daemon(const std::string& device_path)
      : device(device_path, &loop), worker(&loop), listener_(&loop) {}
  ~Daemon() {
    while (!clients.empty()) delete *clients.begin();
    if (worker.started) worker.stop();
  }

  // Listens, opens the device and starts the worker; true when all worked.
  bool start(const std::string& name) {
    listener_.fd =
        create_listening_local_abstract_socket(name.c_str(), SOCK_STREAM | SOCK_NONBLOCK);
    if (listener_.fd < 0) return false;
    listener_.set_data_notifier(this, on_listener);
    loop.register_fd(&listener_, POLLIN);
    return device.start_open(false, true) == 0 && device.fd >= 0 && worker.start() == 0;
  }

  // Runs the loop until `replies` replies have been written or have failed.
  bool serve_until(size_t replies) {
    want_ = replies;
    struct Guard {
      Multiplexer* loop;
      bool fired;
    } guard{&loop, false};
    TimerManager::Timer* stuck = loop.timers.create_timer(
        kStuckMs,
        [](void* g) {
          static_cast<Guard*>(g)->fired = true;
          static_cast<Guard*>(g)->loop->running = false;
        },
        &guard);
    loop.running = true;
    if (sent + failed.size() < want_) loop.run();
    if (!guard.fired) loop.timers.del_timer(stuck);
    return !guard.fired;
  }

  void reply_done(ssize_t written, int err) {
    if (written > 0) {
      ++sent;
    } else {
      failed.push_back(err);
    }
    if (sent + failed.size() >= want_) loop.running = false;
  }

  // Every descriptor of the daemon that the library opened.
  std::vector<int> library_fds() const {
    std::vector<int> fds = {listener_.fd, device.fd, worker.fd, worker.notifier.fd};
    for (Client* c : clients) fds.push_back(c->fd);
    return fds;
  }

  Multiplexer loop;  // first: destroyed last
  Device device;
  Worker worker;
  std::set<Client*> clients;
  size_t sent = 0;
  std::vector<int> failed;  // errno of each reply that could not be written
  int refused = 0;          // clients whose user id was not allowed

 private:
  static void on_listener(void* self, int) { static_cast<Daemon*>(self)->accept_all(); }
  void accept_all() {
    const uid_t allowed = geteuid();
    for (;;) {
      int c = accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      if (check_peer_uid(c, &allowed, 1) != 0) {
        ++refused;
        ::close(c);
        continue;
      }
      auto* client = new Client(c, this);
      loop.register_fd(client, POLLIN);
    }
  }

  size_t want_ = 0;
  DataNotifier listener_;
};

Client::Client(int fd, Daemon* daemon)
    : MessageLineHandler(fd, &daemon->loop, 256, 128), daemon_(daemon) {
  daemon_->clients.insert(this);
}

Client::~Client() {
  daemon_->clients.erase(this);
}

bool Client::process_line(const uint8_t* line, size_t len) {
  auto* r =
      new Request(&queue_, multiplexer, std::string(reinterpret_cast<const char*>(line), len));
  r->user_data = this;
  r->callback = on_done;
  queue_.queue_trans(r);
  return true;
}

void Client::on_done(void* self, Transaction* t) {
  auto* client = static_cast<Client*>(self);
  auto* r = static_cast<Request*>(t);
  std::string reply = "done " + r->line + " " + std::to_string(r->result >> 16) + "\n";
  delete r;
  DataBuffer out(reply.size());
  std::memcpy(out.data, reply.data(), reply.size());
  out.length = reply.size();
  errno = 0;
  ssize_t n = client->write(out);
  client->daemon_->reply_done(n, errno);
  client->trans_finished();
}

// Reads what has arrived at a client's socket, waiting a little for the first
// bytes.
std::string received(int fd) {
  std::string got;
  char buf[256];
  while (tarvex::test::wait_for(fd, POLLIN, got.empty() ? 1000 : 0) & POLLIN) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class DaemonSurvivalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tarvex::test::sigpipe_is_default());
    ASSERT_TRUE(daemon.start(name));
  }
  void TearDown() override { EXPECT_TRUE(tarvex::test::sigpipe_is_default()); }

  int connect_client() {
    return connect_local_abstract_socket(name.c_str(), SOCK_STREAM | SOCK_NONBLOCK);
  }

  tarvex::test::Pty pty{false};
  const std::string name = tarvex::test::unique_name("daemon");
  Daemon daemon{pty.slave_path};
  LogCapture log;
};

TEST_F(DaemonSurvivalTest, ClientsHangingUpBeforeTheirReply_CostOneLogLineEach_OthersAreServed) {
  // Two clients ask and hang up at once, one by closing, one by shutting its
  // reading side; a third waits for its answer.
  int closer = connect_client();
  int half = connect_client();
  int patient = connect_client();
  ASSERT_GE(closer, 0);
  ASSERT_GE(half, 0);
  ASSERT_GE(patient, 0);
  ASSERT_EQ(::write(closer, "gone\n", 5), 5);
  ASSERT_EQ(::write(half, "half\n", 5), 5);
  ASSERT_EQ(::close(closer), 0);
  ASSERT_EQ(::shutdown(half, SHUT_RD), 0);
  ASSERT_EQ(::write(patient, "hello\n", 6), 6);

  ASSERT_TRUE(daemon.serve_until(3));
  EXPECT_EQ(daemon.sent, 1u);
  EXPECT_EQ(daemon.failed, (std::vector<int>{EPIPE, EPIPE}));
  EXPECT_EQ(received(patient), "done hello 5\n");
  const std::string line = "write: write error 32 [32(Broken pipe)]\n";
  std::vector<std::string> texts = log.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 2);

  // The daemon goes on serving the client that stayed, and a new one.
  int later = connect_client();
  ASSERT_GE(later, 0);
  ASSERT_EQ(::write(patient, "again\n", 6), 6);
  ASSERT_EQ(::write(later, "new\n", 4), 4);
  ASSERT_TRUE(daemon.serve_until(5));
  EXPECT_EQ(received(patient), "done again 5\n");
  EXPECT_EQ(received(later), "done new 3\n");
  ::close(half);
  ::close(patient);
  ::close(later);
}

TEST_F(DaemonSurvivalTest, FiftyClientsConnectingBeforeTheFirstAccept_AreAllServed) {
  constexpr int kClients = 50;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int c = connect_client();
    ASSERT_GE(c, 0) << "client " << i << " refused: " << strerror(errno);
    clients.push_back(c);
    std::string line = "req" + std::to_string(i) + "\n";
    ASSERT_EQ(::write(c, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  ASSERT_TRUE(daemon.serve_until(kClients));
  EXPECT_EQ(daemon.sent, static_cast<size_t>(kClients));
  EXPECT_TRUE(daemon.failed.empty());
  EXPECT_EQ(daemon.refused, 0);
  for (int i = 0; i < kClients; ++i) {
    std::string req = "req" + std::to_string(i);
    EXPECT_EQ(received(clients[i]), "done " + req + " " + std::to_string(req.size()) + "\n");
    ::close(clients[i]);
  }
}

TEST_F(DaemonSurvivalTest, HelperProgramStartedWithExec_InheritsNoDescriptorOfTheDaemon) {
  // The daemon starts the helper from inside its loop while it serves clients,
  // holds its device and runs its worker, as a daemon running a script would.
  int a = connect_client();
  int b = connect_client();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(::write(a, "first\n", 6), 6);
  ASSERT_TRUE(daemon.serve_until(1));
  ASSERT_EQ(daemon.clients.size(), 2u);

  struct Spawn {
    Daemon* daemon;
    std::vector<std::string> own;       // what the daemon's descriptors refer to
    std::vector<std::string> in_child;  // what the helper found open
  } spawn{&daemon, {}, {}};
  daemon.loop.timers.create_timer(
      1,
      [](void* p) {
        auto* s = static_cast<Spawn*>(p);
        for (int fd : s->daemon->library_fds()) s->own.push_back(tarvex::test::fd_target(fd));
        s->in_child = tarvex::test::fd_targets_in_execd_child();
        s->daemon->loop.running = false;
      },
      &spawn);
  daemon.loop.running = true;
  daemon.loop.run();

  ASSERT_EQ(spawn.own.size(), 6u);  // listener, device, both worker ends, two clients
  ASSERT_FALSE(spawn.in_child.empty()) << "the helper could not be started";
  for (const std::string& target : spawn.own) {
    ASSERT_FALSE(target.empty());
    EXPECT_EQ(std::count(spawn.in_child.begin(), spawn.in_child.end(), target), 0)
        << target << " reached the helper";
  }
  // The daemon still serves.
  ASSERT_EQ(::write(b, "second\n", 7), 7);
  ASSERT_TRUE(daemon.serve_until(2));
  EXPECT_EQ(received(b), "done second 6\n");
  ::close(a);
  ::close(b);
}

}  // namespace
