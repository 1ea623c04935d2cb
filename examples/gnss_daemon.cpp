// SPDX-License-Identifier: Apache-2.0
// A GNSS daemon: a receiver on a serial port sends NMEA sentences ten times a
// second; local clients ask for the last fix, subscribe to every fix, read
// counters, or reset the receiver; each fix is appended to a history file.
//
//   example_gnss_daemon --device PATH [--socket NAME] [--history FILE]
//                       [--uid UID]... [--max-clients N]
//
// One request line, one reply line (a subscriber also gets pushed lines):
//   GET        FIX <sentence>         or ERR no fix
//   SUBSCRIBE  OK, then FIX <sentence> for every fix
//   STATS      STATS fixes=.. clients=.. subscribers=.. dropped=.. ...
//   RESET      OK reset               or ERR timeout / ERR device gone
// RESET writes "$PTVX,RESET" to the receiver and waits up to 2 s for its
// "$PTVX,ACK"; resets run one at a time, in arrival order. A subscriber that
// falls 64 KiB behind is dropped rather than let the daemon's memory grow.
// SIGTERM and SIGINT stop it; SIGHUP reopens the history file (after a log
// rotation). The device may be absent: the daemon waits for it to appear.
#include <tarvex/tarvex.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

const LogTag kLog("gnssd");
constexpr unsigned kResetTimeoutMs = 2000;
constexpr size_t kHighWater = 16 * 1024;  // replies waiting that pause a client's requests
constexpr size_t kLowWater = 4 * 1024;
constexpr size_t kPushLimit = 64 * 1024;  // a subscriber this far behind is dropped
constexpr size_t kHistoryJobs = 64;       // history lines waiting for the worker

struct Config {
  std::string device;
  std::string socket = "gnssd";
  std::string history;
  std::vector<uid_t> uids;  // empty: the daemon's own user only
  size_t max_clients = 16;
};

class Daemon;
class Client;

// The receiver: the library cuts its output into lines and says when it
// comes and goes.
class Receiver : public DeviceLineHandler {
 public:
  Receiver(const std::string& path, Multiplexer* loop, Daemon* d)
      : DeviceLineHandler(path, loop, true), d_(d) {}
  bool process_line(const uint8_t* line, size_t len) override;
  void on_opened() override;
  void on_gone(int err) override;

 private:
  Daemon* d_;
};

// One RESET: a round trip to the receiver, one at a time in the manager.
class Reset : public Transaction {
 public:
  enum : unsigned { kAcked = 1, kTimedOut, kGone };
  Reset(Daemon* d, Client* c);
  int start() override;
  void cancel() override {}
  static void on_timeout(void* self);

  Daemon* d;
  Client* client;  // null once the client has gone
  TimerManager::Timer* timer = nullptr;
};

class Client : public LineConnection {
 public:
  Client(int fd, Daemon* d);
  bool on_request(const uint8_t* line, size_t len) override;
  void on_disconnect(int err) override;
  void send(const std::string& line) { reply(line.data(), line.size()); }
  // A line the client did not ask for. The loop never waits for a subscriber:
  // its lines queue, up to the push limit; one that far behind is dropped.
  // Its line is bounded like every line a peer can cause: the first drop of a
  // run, then at most one a minute with the count of those left out.
  bool push_line(const std::string& line) {
    const size_t waiting = output().queued();  // the drop discards them
    if (push(line.data(), line.size())) return true;
    static unsigned long left_out = 0;
    static timespec last{};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (last.tv_sec != 0 && now.tv_sec - last.tv_sec < 60) {
      ++left_out;
      return false;
    }
    last = now.tv_sec != 0 ? now : timespec{1, 0};
    kLog.warn("subscriber %d dropped with %zu bytes waiting (%lu more since the last line)", fd,
              waiting, left_out);
    left_out = 0;
    return false;
  }

  Daemon* d;
  Reset* pending = nullptr;  // this client's RESET, queued or in flight
};

class Daemon {
 public:
  Daemon(Multiplexer* loop, const Config& config)
      : loop(loop),
        config(config),
        rx(config.device, loop, this),
        server(loop),
        work(loop, 1, kHistoryJobs) {}

  int start() {
    if (!config.history.empty() && work.start() != 0) return -1;
    if (!config.uids.empty()) server.allow_uids(config.uids);
    server.set_client_limit(config.max_clients, "ERR busy\n");
    server.set_factory([this](int fd, const ucred&) {
      auto* c = new Client(fd, this);
      if (c->start() == 0) return true;
      c->fd = -1;  // the server closes it
      delete c;
      return false;
    });
    if (server.listen_abstract(config.socket.c_str()) != 0) return -1;
    watch_device_folder(&rx, true);  // an absent device costs no wake-ups
    rx.start_open(false, true);
    kLog.info("serving @%s, device %s", config.socket.c_str(), config.device.c_str());
    return 0;
  }

  // Shutdown, in order: no new clients, the history written out, clients closed.
  ~Daemon() {
    work.stop();
    if (history_fd >= 0) close(history_fd);  // the worker is gone: the loop's now
    std::set<Client*> all = clients;
    for (Client* c : all) delete c;  // queued resets go with the manager
  }

  void device_line(const std::string& line) {
    if (line.rfind("$PTVX,ACK", 0) == 0) {
      Reset* r = in_flight();
      if (r != nullptr) end_reset(r, Reset::kAcked);
      return;
    }
    if (line.size() < 6 || line[0] != '$' || line.compare(3, 3, "RMC") != 0) return;
    last_fix = line;
    ++fixes;
    const std::string push = "FIX " + line + "\n";
    std::set<Client*> subs = subscribers;  // a dropped one leaves the set
    for (Client* c : subs) {
      if (!c->push_line(push)) {
        subscribers.erase(c);
        ++dropped;
      }
    }
    write_history(line);
  }

  void write_history(const std::string& line) {
    if (config.history.empty()) return;
    // Off the loop: a slow disk delays the worker, never a client.
    const uint64_t id = work.submit(
        [this, line] {
          if (history_fd < 0)
            history_fd =
                open(config.history.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
          const std::string text = line + "\n";
          if (history_fd < 0 || write(history_fd, text.data(), text.size()) < 0)
            history_failed = true;
        },
        [this](bool ran) { history_written += ran; });
    if (id == 0) ++history_dropped;
  }

  void reopen_history() {
    // A job like the others, so it comes after the lines already queued.
    work.submit(
        [this] {
          if (history_fd >= 0) close(history_fd);
          history_fd = -1;
        },
        nullptr);
  }

  Reset* in_flight() {
    if (manager.trans_list.empty()) return nullptr;
    Transaction* t = manager.trans_list.front();
    return t->state == Transaction::kInFlight ? static_cast<Reset*>(t) : nullptr;
  }

  void end_reset(Reset* r, unsigned how) {
    ++resets_ended;
    if (r->timer != nullptr) loop->timers.del_timer(r->timer);
    r->timer = nullptr;
    finish_and_start_next(r, how, 0);  // the callback replies and deletes it
  }

  static void reset_done(void* self, Transaction* t) {
    auto* r = static_cast<Reset*>(t);
    const bool started = t->state == Transaction::kFinished;
    const unsigned how = t->result & 0xffff;
    if (Client* c = r->client) {
      c->pending = nullptr;
      if (how == Reset::kAcked) static_cast<Daemon*>(self)->resets++;
      c->send(!started                  ? "ERR device gone\n"
              : how == Reset::kAcked    ? "OK reset\n"
              : how == Reset::kTimedOut ? "ERR timeout\n"
                                        : "ERR device gone\n");
      c->trans_finished();  // the client's next request may be served
    }
    delete r;
  }

  std::string stats() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "STATS fixes=%lu clients=%zu subscribers=%zu dropped=%lu resets=%lu "
                  "history=%lu history_dropped=%lu device=%s\n",
                  fixes, clients.size(), subscribers.size(), dropped, resets, history_written,
                  history_dropped, rx.fd >= 0 ? "up" : "down");
    return text;
  }

  Multiplexer* loop;
  Config config;
  Receiver rx;
  LocalServer server;
  WorkQueue work;
  TransactionManager manager;
  std::set<Client*> clients;
  std::set<Client*> subscribers;
  std::string last_fix;
  unsigned long fixes = 0, dropped = 0, resets = 0, history_written = 0, history_dropped = 0;
  unsigned long resets_ended = 0;  // however they ended
  int history_fd = -1;             // the worker's only: one worker, so one thread touches it
  bool history_failed = false;     // the worker's only
};

bool Receiver::process_line(const uint8_t* line, size_t len) {
  d_->device_line(std::string(reinterpret_cast<const char*>(line), len));
  return false;
}

void Receiver::on_opened() {
  kLog.info("receiver %s is up", path.c_str());
}

void Receiver::on_gone(int err) {
  kLog.warn("receiver %s gone (%s); waiting for it", path.c_str(), err ? strerror(err) : "hang-up");
  // A reset on the wire will get no answer: it fails now, not at its timeout.
  if (Reset* r = d_->in_flight()) d_->end_reset(r, Reset::kGone);
}

Reset::Reset(Daemon* d, Client* c) : Transaction(&d->manager), d(d), client(c) {
  user_data = d;
  callback = &Daemon::reset_done;
}

int Reset::start() {
  if (!d->rx.send_line("$PTVX,RESET", true)) return 0;  // no device: declined
  timer = d->loop->timers.create_timer(kResetTimeoutMs, &Reset::on_timeout, this);
  return 1;
}

void Reset::on_timeout(void* self) {
  auto* r = static_cast<Reset*>(self);
  r->timer = nullptr;  // fired
  // After a stall the acknowledgement may be waiting in the receiver's
  // buffer while this timer, run first in the pass, says the time is up:
  // serve the receiver first. An acknowledgement (or the receiver gone)
  // served there ends r and frees it.
  Daemon* d = r->d;
  if (d->rx.fd >= 0) {
    const unsigned long ended = d->resets_ended;
    serve_waiting_events(&d->rx);
    if (d->resets_ended != ended) return;
  }
  d->end_reset(r, kTimedOut);
}

Client::Client(int fd, Daemon* d)
    : LineConnection(fd, d->loop, 4096, 256, kHighWater, kLowWater), d(d) {
  d->clients.insert(this);
  set_push_limit(kPushLimit, PushOverflow::drop_client);
  set_serve_after_input_end(true);  // printf 'SUBSCRIBE\n' | socat ... keeps getting fixes
  set_strip_cr(true);
}

bool Client::on_request(const uint8_t* line, size_t len) {
  const std::string cmd(reinterpret_cast<const char*>(line), len);
  if (cmd == "GET") {
    send(d->last_fix.empty() ? "ERR no fix\n" : "FIX " + d->last_fix + "\n");
  } else if (cmd == "SUBSCRIBE") {
    d->subscribers.insert(this);
    send("OK\n");
  } else if (cmd == "STATS") {
    send(d->stats());
  } else if (cmd == "RESET") {
    pending = new Reset(d, this);
    d->manager.queue_trans(pending);  // starts now if no other reset runs
    return pending != nullptr;        // declined at once: answered already
  } else {
    send("ERR unknown request\n");
  }
  return false;
}

void Client::on_disconnect(int /*err*/) {
  if (pending != nullptr && pending->state == Transaction::kQueued) {
    d->manager.cancel_trans(pending);  // not sent yet: it need not hold up the others
    delete pending;
  } else if (pending != nullptr) {
    pending->client = nullptr;  // on the wire: it ends as usual, its reply goes nowhere
  }
  d->subscribers.erase(this);
  d->clients.erase(this);
  d->server.client_closed();
  delete this;
}

bool parse(int argc, char** argv, Config* c) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--device")
      c->device = argv[i + 1];
    else if (opt == "--socket")
      c->socket = argv[i + 1];
    else if (opt == "--history")
      c->history = argv[i + 1];
    else if (opt == "--uid")
      c->uids.push_back(static_cast<uid_t>(std::strtoul(argv[i + 1], nullptr, 10)));
    else if (opt == "--max-clients")
      c->max_clients = std::strtoul(argv[i + 1], nullptr, 10);
    else
      return false;
  }
  return !c->device.empty() && argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (!parse(argc, argv, &config)) {
    std::fprintf(stderr,
                 "usage: %s --device PATH [--socket NAME] [--history FILE] [--uid UID]... "
                 "[--max-clients N]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a history on a pipe must not kill the daemon
  Multiplexer loop;
  // First, before any thread: signals become calls on the loop's thread.
  SignalEvents signals(&loop);
  Daemon* daemon = nullptr;
  if (signals.open({SIGTERM, SIGINT, SIGHUP}, [&](int signo, pid_t) {
        if (signo == SIGHUP) {
          kLog.info("SIGHUP: reopening the history file");
          if (daemon != nullptr) daemon->reopen_history();
          return;
        }
        // A storm of them is taken in one pass: the first one is logged.
        if (loop.running) kLog.info("signal %d: stopping", signo);
        loop.running = false;
      }) != 0) {
    return 1;
  }
  Daemon d(&loop, config);
  daemon = &d;
  if (d.start() != 0) return 1;
  loop.run();
  kLog.info("stopped after %lu fixes", d.fixes);
  return 0;
}
