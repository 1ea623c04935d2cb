// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_LOCAL_SERVER_H
#define TARVEX_LOCAL_SERVER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "fd_handler.h"
#include "tarvex_export.h"

/// Accepts the clients of a listening local stream socket and hands each one,
/// once its credentials are checked, to the daemon's factory.
///
/// The socket is either one of the server's own on an abstract name
/// (listen_abstract) or one handed in ready-made, such as the socket init
/// creates for a service (adopt). Each pass accepts every pending client with
/// accept4(SOCK_NONBLOCK | SOCK_CLOEXEC). For each, in this order:
///   1. the peer's credentials are read (SO_PEERCRED) and checked against the
///      allowed uids or the predicate; a client that fails is closed at once,
///      before anything is read from it or written to it, and logged;
///   2. when the limit of clients is reached, the refusal line (by default
///      "ERROR busy\n") is sent without blocking (and without SIGPIPE) and the
///      client is closed;
///   3. the factory gets the descriptor and the credentials. It returns true
///      when it took the descriptor (the client then counts against the limit
///      until the daemon calls client_closed()), false to have it closed here.
///
/// When accept fails for want of resources (EMFILE, ENFILE, ENOBUFS, ENOMEM)
/// the server stops polling the listener for the back-off period (100 ms by
/// default) and logs once per back-off: the waiting clients stay in the
/// kernel's queue and are accepted once descriptors are free again, and the
/// loop does not spin on a listener that stays readable. Other unexpected
/// failures back off the same way.
///
/// Everything runs on the loop's thread. The factory and the check may not
/// destroy the server.
class TARVEX_API LocalServer : public FdHandler {
 public:
  /// Gets an accepted client's descriptor (non-blocking, close-on-exec) and
  /// credentials; true when it took ownership of the descriptor.
  using Factory = std::function<bool(int fd, const ucred& peer)>;
  /// True when the peer may be served.
  using PeerCheck = std::function<bool(const ucred& peer)>;

  /// No socket yet; every peer of the daemon's own effective uid is allowed (the
  /// uid SO_PEERCRED reports is the peer's effective one) and there is
  /// no limit on clients until set otherwise.
  explicit LocalServer(Multiplexer* multiplexer);
  /// Cancels a back-off timer; unregisters and closes the listening socket.
  /// Clients already handed over are the daemon's.
  ~LocalServer() override;

  /// Creates a listening socket on the abstract `name` (non-blocking,
  /// close-on-exec, a backlog of SOMAXCONN) and registers it: 0, or -1 with
  /// errno (EBUSY when the server already has a socket, EINVAL without a
  /// factory or name, ENAMETOOLONG for a name over 107 bytes; else from
  /// socket, bind or listen, logged).
  int listen_abstract(const char* name);
  /// Takes the listening socket `listen_fd` (for instance init's), makes it
  /// non-blocking and close-on-exec and registers it: 0, or -1 with errno
  /// (EBUSY, EINVAL as above, or for a negative descriptor or a socket that
  /// is not listening; ENOTSOCK for one that is not a Unix-domain socket,
  /// whose clients have no credentials; EBADF from getsockopt; else from
  /// fcntl; logged). On success the server owns the descriptor; on failure the
  /// caller keeps it.
  int adopt(int listen_fd);

  /// Sets the factory; must be set before the socket.
  void set_factory(Factory factory);
  /// Serves the peers whose uid is in `uids` only (an empty list: nobody).
  /// Replaces a predicate.
  void allow_uids(std::vector<uid_t> uids);
  /// Serves the peers the predicate accepts. Replaces a uid list.
  void set_peer_check(PeerCheck check);
  /// At most `max_clients` handed-over clients at once (0: no limit); the ones
  /// beyond get `refusal` (a line, sent as is) and are closed.
  void set_client_limit(size_t max_clients, std::string refusal = "ERROR busy\n");
  /// How long accept stays off after a failure for want of resources, in ms
  /// (100 by default; at least 10, so that a failing accept never spins).
  void set_backoff(unsigned int ms);

  /// A client the factory took has gone: frees its place against the limit.
  void client_closed();
  /// Clients handed over and not yet reported closed.
  size_t client_count() const;
  /// True while accepting is off after a failure.
  bool backing_off() const;

  /// Called by the loop: accepts every pending client.
  void process(int events) override;

 private:
  friend struct LocalServerSteps;  // the accept path, kept out of the exports

  Factory factory_;
  PeerCheck check_;
  std::vector<uid_t> uids_;
  bool use_uids_ = true;  // uids_ decides, else check_
  size_t max_clients_ = 0;
  std::string refusal_ = "ERROR busy\n";
  unsigned int backoff_ms_ = 100;
  size_t clients_ = 0;
  TimerManager::Timer* backoff_timer_ = nullptr;  // pending while accepting is off
};

#endif  // TARVEX_LOCAL_SERVER_H
