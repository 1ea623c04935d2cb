// SPDX-License-Identifier: Apache-2.0
#include "bridge.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "log.h"

namespace serial_bridge {

namespace {

constexpr unsigned long kClientBufferSize = 1024;
constexpr unsigned long kClientMaxLine = 512;  // longer unfinished lines are dropped
// Replies queued for a client that does not read them: at the high mark the
// bridge stops reading its requests, and goes on once it is down to the low.
constexpr size_t kClientHighWater = 16 * 1024;
constexpr size_t kClientLowWater = 4 * 1024;
constexpr size_t kMaxRequestLength = 256;  // longer lines get "ERR line too long"
constexpr unsigned long kDeviceBufferSize = 1024;
constexpr size_t kDeviceMaxLine = 512;  // longer device output without a newline is noise

// The line without a carriage return in front of its newline, so that clients
// like telnet and socat's crlf mode are served as well.
size_t without_cr(const uint8_t* line, size_t len) {
  return len > 0 && line[len - 1] == '\r' ? len - 1 : len;
}

// Puts `head`, `text` and a newline into `out`; false when they do not fit
// (the buffers are sized so that they always do).
bool fill_line(DataBuffer& out, const std::string& head, const std::string& text) {
  size_t n = head.size() + text.size() + 1;
  if (n > out.capacity) return false;
  memcpy(out.data, head.data(), head.size());
  memcpy(out.data + head.size(), text.data(), text.size());
  out.data[n - 1] = '\n';
  out.offset = 0;
  out.length = n;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Request

Request::Request(SerialBridge* b, ClientHandler* c, const uint8_t* data, size_t len)
    : Transaction(&b->manager),
      bridge(b),
      client(c),
      line(reinterpret_cast<const char*>(data), len) {
  user_data = b;
  callback = &SerialBridge::on_request_done;
}

Request::~Request() {
  bridge->loop->timers.del_timer(timer);
}

int Request::start() {
  bridge->begin(this);
  return 1;
}

void Request::cancel() {
  bridge->loop->timers.del_timer(timer);
  timer = nullptr;
}

void Request::on_timer(void* request) {
  auto* r = static_cast<Request*>(request);
  r->timer = nullptr;
  if (!r->reply.empty()) {
    // A failure decided earlier, delivered from the loop rather than from
    // inside start().
    r->finish(kWriteFailed, 0);
    return;
  }
  if (r->sent && r->bridge->device.fd >= 0) {
    // After a stall the reply may be waiting in the device's buffer while
    // this timer, run first in the pass, says the time is up: serve the
    // device first. A reply (or a hang-up) served there ends r, the one
    // request in flight, and frees it.
    SerialBridge* bridge = r->bridge;
    const unsigned int ended = bridge->stats.replies + bridge->stats.hangup_failures;
    serve_waiting_events(&bridge->device);
    if (bridge->stats.replies + bridge->stats.hangup_failures != ended) return;
  }
  r->bridge->stats.timeouts++;
  r->reply = r->sent ? "ERR timeout" : "ERR device offline";
  BRIDGE_LOG(kLogWarn, "request %u \"%s\": %s\n", r->tag, r->line.c_str(), r->reply.c_str());
  r->finish(kTimedOut, 0);  // the callback deletes r
}

namespace {
// One run of lines each, shared by all clients and the one device.
LogBound connect_lines;
LogBound end_lines;
LogBound slow_lines;
LogBound caught_up_lines;
LogBound device_lines;
LogBound stale_lines;

// The note that ends a line logged after some were left out.
std::string left_out(unsigned long skipped) {
  return skipped == 0 ? "" : " (" + std::to_string(skipped) + " such lines left out before)";
}
}  // namespace

// ---------------------------------------------------------- ClientHandler

ClientHandler::ClientHandler(SerialBridge* b, int fd, pid_t p, uid_t u)
    : LineConnection(fd, b->loop, kClientBufferSize, kClientMaxLine, kClientHighWater,
                     kClientLowWater),
      bridge(b),
      id(fd),
      pid(p),
      uid(u) {}

ClientHandler::~ClientHandler() = default;

bool ClientHandler::on_request(const uint8_t* line, size_t len) {
  len = without_cr(line, len);
  if (len == 0) return false;  // blank lines are ignored
  if (len == 4 && memcmp(line, "DUMP", 4) == 0) {
    // The loop's state, one line per object, ended by an empty line. The
    // request queue is the bridge's own, out of the loop's sight: named here.
    const TransactionManager* queues[] = {&bridge->manager};
    send_line(LoopInspect::dump(*bridge->loop, queues, 1));
    return false;
  }
  if (len > kMaxRequestLength) {
    bridge->stats.rejected++;
    send_line("ERR line too long");
    return false;
  }
  bridge->queue_request(this, line, len);
  return true;
}

void ClientHandler::on_disconnect(int err) {
  unsigned long skipped = 0;
  if (!end_lines.allow(&skipped)) {
  } else if (err == 0 || err == EPIPE) {
    BRIDGE_LOG(kLogInfo, "client %d (pid %d) disconnected%s\n", id, static_cast<int>(pid),
               left_out(skipped).c_str());
  } else {
    BRIDGE_LOG(kLogWarn, "client %d (pid %d) dropped: %s%s\n", id, static_cast<int>(pid),
               strerror(err), left_out(skipped).c_str());
  }
  bridge->client_gone(this);  // deletes this handler
}

bool ClientHandler::send_line(const std::string& text) {
  std::string line = text + "\n";
  if (!reply(line.data(), line.size())) return false;
  // The queue holds what the client has not read yet; say so once per spell
  // (a client can start a spell at will: bounded like the other client lines).
  size_t queued = output().queued();
  unsigned long skipped = 0;
  if (queued > 0 && !behind) {
    if (slow_lines.allow(&skipped)) {
      BRIDGE_LOG(kLogInfo, "client %d reads slowly: replies wait in its queue%s\n", id,
                 left_out(skipped).c_str());
    }
    most_queued = 0;
  } else if (queued == 0 && behind && caught_up_lines.allow(&skipped)) {
    BRIDGE_LOG(kLogInfo, "client %d has caught up; at most %zu bytes were queued for it%s\n", id,
               most_queued, left_out(skipped).c_str());
  }
  behind = queued > 0;
  if (queued > most_queued) most_queued = queued;
  return true;
}

// ----------------------------------------------------------- SerialDevice

SerialDevice::SerialDevice(SerialBridge* b, const std::string& path)
    : DeviceLineHandler(path, b->loop, true, kDeviceBufferSize, kDeviceMaxLine),
      bridge(b),
      out(kMaxRequestLength + 32) {}

bool SerialDevice::process_line(const uint8_t* line, size_t len) {
  bridge->device_line(line, len);
  return false;
}

void SerialDevice::on_opened() {
  bridge->device_opened();
}

void SerialDevice::on_gone(int /*err*/) {
  bridge->device_hung_up();
}

void SerialDevice::rate_stat() {
  DeviceFileHandler::rate_stat();
  BRIDGE_LOG(kLogInfo, "last %u ms: %u requests, %u device replies\n", rate_period, period_requests,
             period_replies);
  period_requests = 0;
  period_replies = 0;
}

bool SerialDevice::send_request(unsigned int tag, const std::string& line) {
  if (fd < 0 || !fill_line(out, std::to_string(tag) + " ", line)) return false;
  return send(out.data, out.length);
}

// ----------------------------------------------------------- SerialBridge

SerialBridge::SerialBridge(Multiplexer* l, const BridgeConfig& config)
    : loop(l), device(this, config.device_path), config_(config), server_(l) {}

SerialBridge::~SerialBridge() {
  for (ClientHandler* c : clients_) delete c;
  clients_.clear();
  // manager deletes the requests still queued; device and server close
  // and unregister themselves.
}

int SerialBridge::start() {
  server_.set_peer_check([this](const ucred& peer) {
    const std::vector<uid_t>& allowed = config_.allowed_uids;
    if (std::find(allowed.begin(), allowed.end(), peer.uid) != allowed.end()) return true;
    stats.refused++;  // the server logs the refusal
    return false;
  });
  server_.set_factory([this](int fd, const ucred& peer) { return accept_client(fd, peer); });
  if (config_.listen_fd >= 0) {
    // init's socket is already listening; the server makes it non-blocking.
    if (server_.adopt(config_.listen_fd) != 0) {
      BRIDGE_LOG(kLogWarn, "cannot use init's socket %s: %s\n", config_.socket_name.c_str(),
                 strerror(errno));
      return -1;
    }
  } else if (server_.listen_abstract(config_.socket_name.c_str()) != 0) {
    BRIDGE_LOG(kLogWarn, "cannot listen on @%s: %s\n", config_.socket_name.c_str(),
               strerror(errno));
    return -1;
  }
  BRIDGE_LOG(kLogInfo, "listening on %s%s for %zu allowed uid(s)\n",
             config_.listen_fd >= 0 ? "init's socket " : "@", config_.socket_name.c_str(),
             config_.allowed_uids.size());

  device.start_rate_stat(config_.rate_period_ms);
  device.start_open(false, true);  // non-blocking, registered; retried by timer while absent
  return 0;
}

bool SerialBridge::accept_client(int c, const ucred& peer) {
  if (config_.client_sndbuf != 0) {
    int size = static_cast<int>(config_.client_sndbuf);
    if (setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      BRIDGE_LOG(kLogWarn, "client %d: SO_SNDBUF %d: %s\n", c, size, strerror(errno));
    }
  }
  auto* client = new ClientHandler(this, c, peer.pid, peer.uid);
  clients_.insert(client);
  client->start();
  stats.clients++;
  unsigned long skipped = 0;
  if (connect_lines.allow(&skipped)) {
    BRIDGE_LOG(kLogInfo, "client %d connected (pid %d uid %u)%s\n", c, static_cast<int>(peer.pid),
               static_cast<unsigned>(peer.uid), left_out(skipped).c_str());
  }
  return true;
}

void SerialBridge::queue_request(ClientHandler* client, const uint8_t* line, size_t len) {
  auto* r = new Request(this, client, line, len);
  client->pending = r;
  stats.requests++;
  device.period_requests++;
  manager.queue_trans(r);  // starts it at once when nothing else is in flight
}

Request* SerialBridge::in_flight() {
  if (manager.trans_list.empty()) return nullptr;
  auto* r = static_cast<Request*>(manager.trans_list.front());
  return r->state == Transaction::kInFlight ? r : nullptr;
}

void SerialBridge::begin(Request* r) {
  r->tag = next_tag_++;
  if (next_tag_ == 0) next_tag_ = 1;  // 0 is never a tag
  r->timer = loop->timers.create_timer(config_.reply_timeout_ms, &Request::on_timer, r);
  if (device.fd < 0) return;  // sent by device_opened() once the device is back
  if (device.send_request(r->tag, r->line)) {
    r->sent = true;
  } else {
    fail_later(r, "ERR device write failed");
  }
}

void SerialBridge::fail_later(Request* r, const char* reply) {
  // start() must return before its transaction may end, so the failure is
  // delivered by a timer due at once.
  r->reply = reply;
  loop->timers.del_timer(r->timer);
  r->timer = loop->timers.create_timer(0, &Request::on_timer, r);
}

void SerialBridge::device_line(const uint8_t* line, size_t len) {
  unsigned int tag = 0;
  size_t used = 0;
  if (parse_number(line, len, tag, used) != 0 || used >= len || line[used] != ' ') {
    unsigned long skipped = 0;
    if (device_lines.allow(&skipped)) {
      BRIDGE_LOG(kLogInfo, "device says: %.*s%s\n", static_cast<int>(len), line,
                 left_out(skipped).c_str());
    }
    return;
  }
  Request* r = in_flight();
  if (r == nullptr || !r->sent || r->tag != tag || !r->reply.empty()) {
    // Typically the late answer to a request that has timed out already.
    stats.stale++;
    unsigned long skipped = 0;
    if (stale_lines.allow(&skipped)) {
      BRIDGE_LOG(kLogWarn, "dropping device reply for tag %u: no request waits for it%s\n", tag,
                 left_out(skipped).c_str());
    }
    return;
  }
  loop->timers.del_timer(r->timer);
  r->timer = nullptr;
  r->reply.assign(reinterpret_cast<const char*>(line + used + 1), len - used - 1);
  stats.replies++;
  device.period_replies++;
  r->finish(kReplied, 0);
}

void SerialBridge::device_opened() {
  stats.opens++;
  if (stats.opens > 1) BRIDGE_LOG(kLogInfo, "device %s is back\n", device.path.c_str());
  Request* r = in_flight();
  if (r != nullptr && !r->sent && r->reply.empty()) {
    if (device.send_request(r->tag, r->line)) {
      r->sent = true;
    } else {
      fail_later(r, "ERR device write failed");
    }
  }
}

void SerialBridge::device_hung_up() {
  stats.hangups++;
  BRIDGE_LOG(kLogWarn, "device %s hung up; reopening every %u ms\n", device.path.c_str(),
             device.reopen_delay);
  // The device is closed already and the library's reopen timer armed.

  // A request already on the wire is lost: whether the device acted on it is
  // unknown, so it is not sent again. One not yet sent waits for the device.
  Request* r = in_flight();
  if (r != nullptr && r->sent && r->reply.empty()) {
    loop->timers.del_timer(r->timer);
    r->timer = nullptr;
    r->reply = "ERR device hung up";
    stats.hangup_failures++;
    r->finish(kHungUp, 0);
  }
}

void SerialBridge::on_request_done(void* bridge, Transaction* t) {
  auto* self = static_cast<SerialBridge*>(bridge);
  auto* r = static_cast<Request*>(t);
  ClientHandler* c = r->client;
  std::string reply = r->reply;
  delete r;
  if (c != nullptr) {
    c->pending = nullptr;
    // A client found gone here is reported by the loop (on_disconnect).
    c->send_line(reply);
    c->trans_finished();  // serves lines already waiting, then reads again
  }
  self->manager.on_trans_canceled();  // start the next request in the queue
}

void SerialBridge::client_gone(ClientHandler* c) {
  if (Request* r = c->pending) {
    c->pending = nullptr;
    r->client = nullptr;
    if (r->state == Transaction::kQueued) {
      manager.cancel_trans(r);  // calls cancel(), then starts what is next
      delete r;
    }
    // One in flight finishes normally; its reply has nobody to go to.
  }
  clients_.erase(c);
  delete c;
  server_.client_closed();
}

}  // namespace serial_bridge
