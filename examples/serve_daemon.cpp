// SPDX-License-Identifier: Apache-2.0
// A daemon that serves local clients, put together from the serving layer.
//
//   build/dev/examples/example_serve_daemon [socket-name]
//   socat - ABSTRACT-CONNECT:serve_daemon      (PING, SUM 1 2 3, STATS, QUIT)
//
// Clients of the daemon's own user connect to an abstract socket and send
// lines. PING and STATS are answered on the loop; SUM is added up on a worker
// thread, which hands its result back to the loop. SIGTERM or SIGINT stops it
// in order: clients first, then the worker, then the loop.
#include <tarvex/tarvex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr size_t kMaxClients = 64;
constexpr size_t kHighWater = 64 * 1024;  // queued replies before a client is paused
constexpr size_t kLowWater = 16 * 1024;

class Daemon;

// One client: the library reads its lines and queues its replies, so a
// client that stops reading holds up nobody else.
class Client : public LineConnection {
 public:
  Client(Daemon* daemon, Multiplexer* loop, int fd, unsigned id)
      : LineConnection(fd, loop, 4096, 1024, kHighWater, kLowWater), daemon_(daemon), id_(id) {}
  bool on_request(const uint8_t* line, size_t len) override;
  void on_disconnect(int err) override;
  void send(const std::string& text) { reply((text + "\n").data(), text.size() + 1); }
  unsigned id() const { return id_; }

 private:
  Daemon* daemon_;
  unsigned id_;
};

// The worker adds numbers on its own thread. Jobs go in through a locked
// queue with a wake-up byte; results come back through the loop's LoopPost.
class Adder : public ThreadBase {
 public:
  Adder(Multiplexer* loop, LoopPost* results) : ThreadBase(loop), results_(results) {}
  std::function<void(unsigned, std::string)> on_result;  // loop thread

  void submit(unsigned client, std::string numbers) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({client, std::move(numbers)});
    }
    send_msg(1);
  }

  int on_starting() override { return 0; }
  void on_start_failed() override {}
  void on_stopped() override {}
  void on_thread_start() override {}
  void on_thread_stop() override {}
  void process(int) override {}  // the worker writes nothing into the pair

  // Worker thread.
  void process_msg(uint8_t) override {
    for (;;) {
      Job job;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A peer picks the numbers: a sum or a number out of range is an
      // answer, never undefined behaviour.
      long long sum = 0;
      bool overflow = false;
      const char* p = job.numbers.c_str();
      for (char* end; *p != '\0' && !overflow; p = end) {
        errno = 0;
        long long n = std::strtoll(p, &end, 10);
        if (end == p) break;
        overflow = errno == ERANGE || __builtin_add_overflow(sum, n, &sum);
      }
      std::string answer = overflow ? "ERROR out of range" : "OK " + std::to_string(sum);
      // Refused only once the daemon is stopping; the client is gone by then.
      results_->post([this, id = job.client, answer] { on_result(id, answer); });
    }
  }

 private:
  struct Job {
    unsigned client;
    std::string numbers;
  };
  LoopPost* results_;
  std::mutex mutex_;
  std::deque<Job> jobs_;  // guarded by mutex_
};

// A line any client can cause is written for the first of a run, then at most
// once a minute with the count of those left out, so that no peer floods the
// log (on a device, a small ring shared by every program).
class LineBound {
 public:
  // True when this occurrence is to be logged; `*skipped` then holds how many
  // were left out since the last one logged.
  bool allow(unsigned long* skipped) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (logged_ && now.tv_sec - last_ < 60) {
      ++skipped_;
      return false;
    }
    logged_ = true;
    last_ = now.tv_sec;
    *skipped = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  bool logged_ = false;
  time_t last_ = 0;
  unsigned long skipped_ = 0;
};

class Daemon {
 public:
  explicit Daemon(Multiplexer* loop)
      : loop_(loop), signals_(loop), results_(loop), server_(loop), adder_(loop, &results_) {}

  int start(const char* name) {
    // Signals first, before any thread exists: the worker inherits the mask.
    auto on_signal = [this](int signo, pid_t) { stop_on(signo); };
    if (signals_.open({SIGTERM, SIGINT, SIGHUP}, on_signal) != 0) return -1;
    if (results_.open() != 0) return -1;
    adder_.on_result = [this](unsigned id, const std::string& text) {
      auto it = clients_.find(id);
      if (it == clients_.end()) return;  // the client left while its sum was added up
      it->second->send(text);
      it->second->trans_finished();
    };
    if (adder_.start() != 0) return -1;
    server_.set_client_limit(kMaxClients, "ERROR busy\n");
    server_.set_factory([this](int fd, const ucred&) { return accept(fd); });
    return server_.listen_abstract(name);
  }

  // The orderly stop, once the loop has returned (or start() failed): clients,
  // then the worker, then the results it posted meanwhile, which find their
  // clients gone.
  void stop() {
    for (auto& [id, client] : clients_) delete client;
    clients_.clear();
    if (adder_.started) adder_.stop();
    results_.close_posts();
    results_.run_pending();
  }

  bool handle(Client* c, const std::string& line) {
    if (line == "PING") {
      c->send("PONG");
    } else if (line == "STATS") {
      c->send("OK " + std::to_string(clients_.size()) + " clients");
    } else if (line.rfind("SUM ", 0) == 0) {
      adder_.submit(c->id(), line.substr(4));
      return true;  // no more lines from this client until trans_finished()
    } else if (line == "QUIT") {
      c->send("BYE");
      c->close_when_flushed();
    } else {
      c->send("ERROR unknown command");
    }
    return false;
  }

  void gone(Client* c, int err) {
    // 0: closed after QUIT; EPIPE: the client hung up.
    unsigned long skipped = 0;
    if (err != 0 && err != EPIPE && client_errors_.allow(&skipped)) {
      std::fprintf(stderr, "client %u: %s (%lu more such ends since the last line)\n", c->id(),
                   std::strerror(err), skipped);
    }
    clients_.erase(c->id());
    server_.client_closed();
    delete c;
  }

 private:
  bool accept(int fd) {
    auto* c = new Client(this, loop_, fd, next_id_++);
    if (c->start() != 0) {
      c->fd = -1;  // the server closes it
      delete c;
      return false;
    }
    clients_[c->id()] = c;
    return true;
  }

  void stop_on(int signo) {
    if (signo == SIGHUP) return;  // nothing to reload
    // A storm of them is taken in one pass: the first one is logged.
    if (loop_->running) std::fprintf(stderr, "serve_daemon: signal %d, stopping\n", signo);
    loop_->running = false;
  }

  Multiplexer* loop_;
  SignalEvents signals_;
  LoopPost results_;
  LocalServer server_;
  Adder adder_;
  std::map<unsigned, Client*> clients_;
  unsigned next_id_ = 1;
  LineBound client_errors_;
};

bool Client::on_request(const uint8_t* line, size_t len) {
  return daemon_->handle(this, std::string(reinterpret_cast<const char*>(line), len));
}

void Client::on_disconnect(int err) {
  daemon_->gone(this, err);  // deletes this
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "serve_daemon";
  Multiplexer loop;  // declared first, so destroyed last
  Daemon daemon(&loop);
  if (daemon.start(name) != 0) {
    std::perror("serve_daemon");
    daemon.stop();
    return 1;
  }
  std::printf("serve_daemon: clients on @%s\n", name);
  std::fflush(stdout);
  loop.run();  // until SIGTERM or SIGINT
  daemon.stop();
  return 0;
}
