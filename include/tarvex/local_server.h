// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_LOCAL_SERVER_H
#define TARVEX_LOCAL_SERVER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fd_handler.h"
#include "tarvex_export.h"

/// Accepts the clients of a listening local stream socket and hands each one,
/// once its credentials are checked, to the daemon's factory.
///
/// The socket is either one of the server's own on an abstract name
/// (listen_abstract) or one handed in ready-made, such as the socket init
/// creates for a service (adopt). Each pass of the loop accepts the pending
/// clients with accept4(SOCK_NONBLOCK | SOCK_CLOEXEC), at most kAcceptsPerPass
/// (64) of them: the rest are taken in the next passes, so that a peer
/// connecting and closing without pause cannot hold the loop in one pass. For
/// each, in this order:
///   1. the peer's credentials are read (SO_PEERCRED) and checked against the
///      allowed uids or the predicate; a client that fails is closed at once,
///      before anything is read from it or written to it;
///   2. when the limit of clients is reached, the refusal line (by default
///      "ERROR busy\n") is sent without blocking (and without SIGPIPE) and the
///      client is closed;
///   3. the factory gets the descriptor and the credentials. It returns true
///      when it took the descriptor (the client then counts against the limit
///      until the daemon calls client_closed()), false when it refuses the
///      client. A refused descriptor that is still the accepted socket is
///      closed here; one the factory closed itself (say, by deleting the
///      handler it had wrapped it in) is not closed again, even if its number
///      names another descriptor by then.
///
/// When accept fails for want of resources (EMFILE, ENFILE, ENOBUFS, ENOMEM)
/// the server stops polling the listener for the back-off period (100 ms by
/// default): the waiting clients stay in the kernel's queue and are accepted
/// once descriptors are free again, and the loop does not spin on a listener
/// that stays readable. Other unexpected failures back off the same way.
///
/// Refusals (by the check, by the limit) and back-offs are logged, each kind
/// by its own rule per server: the first line, then at most one a minute,
/// which gives the count held back since. A peer that connects without pause
/// cannot fill the log.
///
/// Everything runs on the loop's thread. The factory and the check may not
/// destroy the server; they may stop() it.
class TARVEX_API LocalServer : public FdHandler {
 public:
  /// Gets an accepted client's descriptor (non-blocking, close-on-exec) and
  /// credentials; true when it took ownership of the descriptor.
  using Factory = std::function<bool(int fd, const ucred& peer)>;
  /// True when the peer may be served.
  using PeerCheck = std::function<bool(const ucred& peer)>;
  /// Most clients accepted in one pass of the loop.
  static constexpr int kAcceptsPerPass = 64;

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
  /// socket, bind, listen or getsockname, logged).
  int listen_abstract(const char* name);
  /// Takes the socket `listen_fd` (for instance init's, see get_init_socket):
  /// a listening socket as it is, or a bound, not yet listening local stream
  /// or seqpacket socket, on which it listens with a backlog of SOMAXCONN (init
  /// binds the socket of a `socket <name> stream` line and leaves listening to
  /// the service; with `stream+listen` it listens itself). Makes it
  /// non-blocking and close-on-exec and registers it: 0, or -1 with errno
  /// (EBUSY as above, or when the server is registered already; EINVAL as
  /// above, or for a negative descriptor or any other socket: unbound,
  /// connected, datagram; ENOTSOCK for one that is not a Unix-domain socket,
  /// whose clients have no credentials; EBADF from getsockopt; else from
  /// getsockname, listen or fcntl; logged). On success the server owns the
  /// descriptor; on failure the caller keeps it, its flags as they were.
  int adopt(int listen_fd);

  /// Stops accepting: cancels a back-off, unregisters and closes the listening
  /// socket (clients connecting from then on are refused by the kernel; those
  /// queued and not yet accepted are dropped). Clients already handed over
  /// are untouched. Safe from any hook of the loop, the factory and the check
  /// included (the pass under way accepts no further client). Nothing when
  /// there is no socket; listen_abstract or adopt may give it a new one.
  void stop();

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

  /// Called by the loop: accepts the pending clients, at most kAcceptsPerPass.
  void process(int events) override;

 private:
  friend struct LocalServerSteps;  // the accept path, kept out of the exports
  struct Detail;                   // the listener's address; bounded log lines

  Factory factory_;
  PeerCheck check_;
  std::vector<uid_t> uids_;
  bool use_uids_ = true;  // uids_ decides, else check_
  size_t max_clients_ = 0;
  std::string refusal_ = "ERROR busy\n";
  unsigned int backoff_ms_ = 100;
  size_t clients_ = 0;
  TimerManager::Timer* backoff_timer_ = nullptr;  // pending while accepting is off
  std::unique_ptr<Detail> detail_;
};

#endif  // TARVEX_LOCAL_SERVER_H
