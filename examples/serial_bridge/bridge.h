// SPDX-License-Identifier: Apache-2.0
// The serial line bridge: clients on an abstract local socket send text
// lines; each line becomes a request that goes to a serial device, one at a
// time in arrival order, and the device's reply line goes back to the client
// that asked.
//
// Which library part does what:
//   - LocalServer accepts clients on the abstract socket and refuses those
//     whose user id is not allowed, before reading anything from them;
//   - ClientHandler (a LineConnection) cuts a client's input into lines and
//     queues its replies, so a client that reads slowly holds up no other;
//     a line that becomes a request pauses the client until its reply is sent;
//   - Request (a Transaction) is queued in the bridge's TransactionManager;
//     starting it writes "<tag> <line>" to the device and arms its timeout;
//   - SerialDevice (a DeviceLineHandler) opens the device as a raw terminal
//     and hands its "<tag> <reply>" lines to the bridge, which finishes the
//     request waiting for that tag. A hang-up (or a read of 0) closes the
//     device, the library's reopen timer brings it back, and the bridge fails
//     the request on the wire at once.
#ifndef SERIAL_BRIDGE_BRIDGE_H
#define SERIAL_BRIDGE_BRIDGE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <tarvex/tarvex.h>

namespace serial_bridge {

class SerialBridge;
class ClientHandler;

struct BridgeConfig {
  std::string device_path;               // the serial device (or its symlink)
  std::string socket_name;               // abstract socket name, without the leading '@'
  int listen_fd = -1;                    // a listening socket handed over (init's) instead
  std::vector<uid_t> allowed_uids;       // clients allowed to connect
  unsigned int reply_timeout_ms = 1000;  // per request, from its start
  unsigned int rate_period_ms = 3000;    // statistics period
  unsigned int client_sndbuf = 0;        // SO_SNDBUF of each client socket; 0: the kernel's
};

/// What the bridge has done so far, for the log and the demo's summary.
struct BridgeStats {
  unsigned int clients = 0;          // clients accepted
  unsigned int refused = 0;          // clients refused by user id
  unsigned int requests = 0;         // requests queued
  unsigned int replies = 0;          // requests answered by the device
  unsigned int rejected = 0;         // lines answered by the bridge itself (too long)
  unsigned int timeouts = 0;         // requests that got no reply in time
  unsigned int hangup_failures = 0;  // requests lost on the wire by a hang-up
  unsigned int stale = 0;            // device replies no request was waiting for
  unsigned int hangups = 0;          // device hang-ups
  unsigned int opens = 0;            // successful device opens (the first included)
};

/// Outcome codes carried in Transaction::result (first argument of finish).
enum RequestOutcome : unsigned int {
  kReplied = 0,
  kTimedOut = 1,
  kHungUp = 2,
  kWriteFailed = 3,
};

/// One client line on its way to the device and back.
class Request : public Transaction {
 public:
  Request(SerialBridge* bridge, ClientHandler* client, const uint8_t* line, size_t len);
  ~Request() override;

  /// Arms the timeout and, when the device is open, sends the line. Always 1:
  /// a request waiting for the device to come back is in flight too.
  int start() override;
  /// Taken out of the queue before it started (its client went away).
  void cancel() override;

  static void on_timer(void* request);

  SerialBridge* bridge;
  ClientHandler* client;                 // null once the client has gone
  std::string line;                      // what the client sent, without the newline
  unsigned int tag = 0;                  // sequence number on the device line, 0 until started
  bool sent = false;                     // written to the device
  TimerManager::Timer* timer = nullptr;  // timeout, or the deferred failure
  std::string reply;                     // what goes back to the client
};

class ClientHandler : public LineConnection {
 public:
  ClientHandler(SerialBridge* bridge, int fd, pid_t pid, uid_t uid);
  ~ClientHandler() override;

  bool on_request(const uint8_t* line, size_t len) override;
  void on_disconnect(int err) override;

  /// Queues `text` and a newline; false once the client has gone.
  bool send_line(const std::string& text);

  SerialBridge* bridge;
  int id;  // the descriptor number it was accepted on, for the log
  pid_t pid;
  uid_t uid;
  Request* pending = nullptr;  // the request this client waits for
  bool behind = false;         // replies wait in its queue (logged once)
  size_t most_queued = 0;      // the most bytes queued while behind
};

class SerialDevice : public DeviceLineHandler {
 public:
  SerialDevice(SerialBridge* bridge, const std::string& path);

  /// The library cuts the device's output into lines and reports its opens
  /// and its going away (a hang-up, an error or the end of its input).
  bool process_line(const uint8_t* line, size_t len) override;
  void on_opened() override;
  void on_gone(int err) override;
  /// The library's rate line, then the bridge's own counts for the period.
  void rate_stat() override;

  /// Queues "<tag> <line>\n" for the device; false when it is not open or
  /// does not take it.
  bool send_request(unsigned int tag, const std::string& line);

  SerialBridge* bridge;
  DataBuffer out;
  unsigned int period_requests = 0;
  unsigned int period_replies = 0;
};

class SerialBridge {
 public:
  SerialBridge(Multiplexer* loop, const BridgeConfig& config);
  /// Closes every client; queued requests are dropped unanswered.
  ~SerialBridge();
  SerialBridge(const SerialBridge&) = delete;
  SerialBridge& operator=(const SerialBridge&) = delete;

  /// Listens on the socket handed over (config().listen_fd, which it then
  /// owns) or else on the abstract socket, and opens the device (retrying by
  /// timer while it is absent): 0, or -1 when the socket cannot be made.
  int start();

  const BridgeConfig& config() const { return config_; }

  // Called by the parts above.
  bool accept_client(int fd, const ucred& peer);
  void queue_request(ClientHandler* client, const uint8_t* line, size_t len);
  void begin(Request* r);
  void fail_later(Request* r, const char* reply);
  void device_line(const uint8_t* line, size_t len);
  void device_opened();
  void device_hung_up();
  void client_gone(ClientHandler* c);
  static void on_request_done(void* bridge, Transaction* t);

  Multiplexer* loop;
  SerialDevice device;
  TransactionManager manager;
  BridgeStats stats;

 private:
  Request* in_flight();

  BridgeConfig config_;
  LocalServer server_;
  std::set<ClientHandler*> clients_;
  unsigned int next_tag_ = 1;
};

}  // namespace serial_bridge

#endif  // SERIAL_BRIDGE_BRIDGE_H
