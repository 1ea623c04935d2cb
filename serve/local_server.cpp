// SPDX-License-Identifier: Apache-2.0
#include <tarvex/fd_utils.h>
#include <tarvex/local_server.h>
#include <tarvex/local_socket.h>
#include <tarvex/multiplexer.h>
#include <tarvex/peer_cred.h>

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "internal/sys_calls.h"
#include "internal/throttle.h"
#include "log/log_internal.h"

// The shortest back-off set_backoff() takes.
constexpr unsigned int kMinBackoffMs = 10;

// The steps of accepting, as a friend so that they stay local to the library.
struct LocalServerSteps {
  static int take(LocalServer* self, int listen_fd);
  static int listen_on_bound(int fd);
  static void serve(LocalServer* self, int client);
  static void start_backoff(LocalServer* self, int error);
  static void backoff_done(void* server);
};

namespace {

// Where a listening socket is bound: every client accepted from a local one
// has this address as its own.
struct BoundAt {
  sockaddr_un address{};
  socklen_t len = 0;
};

// True when `client` is still a socket accepted from `listener`, and so still
// the refused client: a factory that wrapped the descriptor in a handler and
// deleted the handler before refusing has closed it already, and by now the
// number may name another descriptor (another thread's file) that is not ours
// to close. No other socket of the process has a local listener's address as
// its own, since only this server accepts from it. (An IP listener's clients
// may have another address than the listener: any socket is taken as ours.)
bool accepted_from(const BoundAt& listener, int client) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (tarvex::sys::calls.getsockname(client, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Closed (EBADF), or no socket any more (ENOTSOCK); after any other
    // failure it is still the client, as far as anyone can tell.
    return errno != EBADF && errno != ENOTSOCK;
  }
  if (listener.address.sun_family != AF_UNIX) return true;
  return len == listener.len && memcmp(&addr, &listener.address, len) == 0;
}

}  // namespace

struct LocalServer::Detail {
  BoundAt listener;
  // The lines a peer can cause at will: one run each.
  tarvex::internal::LineThrottle refused;  // by the peer check
  tarvex::internal::LineThrottle busy;     // by the client limit
  tarvex::internal::LineThrottle backoff;
};

namespace {

// The tail of a throttled line: what was held back since the last one.
struct Held {
  explicit Held(unsigned int count) {
    if (count == 0) {
      text[0] = '\0';
    } else {
      snprintf(text, sizeof text, " (%u more since the last line)", count);
    }
  }
  char text[48];
};

}  // namespace

LocalServer::LocalServer(Multiplexer* multiplexer)
    : FdHandler(-1, multiplexer), detail_(new Detail) {
  uids_.push_back(geteuid());
}

LocalServer::~LocalServer() {
  multiplexer->timers.del_timer(backoff_timer_);
  backoff_timer_ = nullptr;
}

void LocalServer::stop() {
  multiplexer->timers.del_timer(backoff_timer_);
  backoff_timer_ = nullptr;
  multiplexer->unregister_fd(this);
  FdHandler::close();
}

void LocalServer::set_factory(Factory factory) {
  factory_ = std::move(factory);
}

void LocalServer::allow_uids(std::vector<uid_t> uids) {
  uids_ = std::move(uids);
  use_uids_ = true;
}

void LocalServer::set_peer_check(PeerCheck check) {
  check_ = std::move(check);
  use_uids_ = false;
}

void LocalServer::set_client_limit(size_t max_clients, std::string refusal) {
  max_clients_ = max_clients;
  refusal_ = std::move(refusal);
}

void LocalServer::set_backoff(unsigned int ms) {
  // A back-off of 0 would retry a failing accept in every pass: a spin.
  backoff_ms_ = ms < kMinBackoffMs ? kMinBackoffMs : ms;
}

void LocalServer::client_closed() {
  if (clients_ > 0) --clients_;
}

size_t LocalServer::client_count() const {
  return clients_;
}

bool LocalServer::backing_off() const {
  return backoff_timer_ != nullptr;
}

int LocalServerSteps::take(LocalServer* self, int listen_fd) {
  BoundAt& at = self->detail_->listener;
  at.len = sizeof at.address;
  if (tarvex::sys::calls.getsockname(listen_fd, reinterpret_cast<sockaddr*>(&at.address),
                                     &at.len) != 0) {
    TARVEX_LOG("LocalServer: no address for socket %d: %s\n", listen_fd, strerror(errno));
    return -1;
  }
  self->fd = listen_fd;
  if (self->multiplexer->register_fd(self, POLLIN) != 0) {
    self->fd = -1;
    errno = EBUSY;
    return -1;
  }
  return 0;
}

// init makes the socket of a `socket <name> stream|seqpacket` line bound at
// /dev/socket/<name> but not listening (only a type ending in "+listen" is):
// the service listens itself. Any other socket that is bound, local and of a
// connection type is taken the same way.
int LocalServerSteps::listen_on_bound(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (tarvex::sys::calls.getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    TARVEX_LOG("LocalServer: cannot adopt %d: %s\n", fd, strerror(errno));
    return -1;
  }
  sockaddr_un addr{};
  socklen_t addr_len = sizeof addr;
  if (tarvex::sys::calls.getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
    TARVEX_LOG("LocalServer: cannot adopt %d: %s\n", fd, strerror(errno));
    return -1;
  }
  bool bound = addr.sun_family == AF_UNIX && addr_len > offsetof(sockaddr_un, sun_path);
  if ((type != SOCK_STREAM && type != SOCK_SEQPACKET) || !bound) {
    errno = EINVAL;
    TARVEX_LOG("LocalServer: cannot adopt %d: not a listening socket, nor a bound local one\n", fd);
    return -1;
  }
  // A connected socket is bound too, and listen() refuses it (EINVAL).
  if (tarvex::sys::calls.listen(fd, SOMAXCONN) != 0) {
    TARVEX_LOG("LocalServer: cannot listen on %d: %s\n", fd, strerror(errno));
    return -1;
  }
  return 0;
}

int LocalServer::listen_abstract(const char* name) {
  if (fd != -1) {
    errno = EBUSY;
    return -1;
  }
  if (!factory_) {
    errno = EINVAL;
    return -1;
  }
  // The helper listens with a backlog of SOMAXCONN, for bursts of clients,
  // and refuses a name too long for the address (ENAMETOOLONG).
  int s = create_listening_local_abstract_socket(name, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s == -1) {
    TARVEX_LOG("LocalServer: cannot listen on @%s: %s\n", name ? name : "(null)", strerror(errno));
    return -1;
  }
  if (LocalServerSteps::take(this, s) != 0) {
    tarvex::sys::close_keeping_errno(s);
    return -1;
  }
  return 0;
}

int LocalServer::adopt(int listen_fd) {
  // Registered already (by the daemon, with no socket): refused before the
  // socket is touched, since a bound one cannot be made to stop listening.
  if (fd != -1 || multiplexer->find_handler(this) != multiplexer->entries.size()) {
    errno = EBUSY;
    return -1;
  }
  if (!factory_ || listen_fd < 0) {
    errno = EINVAL;
    return -1;
  }
  // A descriptor that is not a listening socket would fail every accept: make
  // it one, or refuse it here rather than back off on it forever.
  int listening = 0;
  socklen_t len = sizeof listening;
  if (tarvex::sys::calls.getsockopt(listen_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
    TARVEX_LOG("LocalServer: cannot adopt %d: %s\n", listen_fd, strerror(errno));
    return -1;
  }
  // A socket of another family would hand over clients that have no
  // credentials to check (a TCP listener's are any host's).
  int domain = 0;
  len = sizeof domain;
  if (tarvex::sys::calls.getsockopt(listen_fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
      domain != AF_UNIX) {
    if (domain != AF_UNIX) errno = ENOTSOCK;
    TARVEX_LOG("LocalServer: cannot adopt %d: not a Unix-domain socket\n", listen_fd);
    return -1;
  }
  if (listening == 0 && LocalServerSteps::listen_on_bound(listen_fd) != 0) return -1;
  // A refused descriptor stays the caller's as it was: its flags are put back
  // when a step after their change refuses it.
  const int status = tarvex::sys::calls.fcntl(listen_fd, F_GETFL, 0);
  const int fd_flags = tarvex::sys::calls.fcntl(listen_fd, F_GETFD, 0);
  if (status == -1 || fd_flags == -1) {
    TARVEX_LOG("LocalServer: cannot adopt socket %d: %s\n", listen_fd, strerror(errno));
    return -1;
  }
  auto put_back = [&] {
    const int err = errno;
    tarvex::sys::calls.fcntl(listen_fd, F_SETFL, status);
    tarvex::sys::calls.fcntl(listen_fd, F_SETFD, fd_flags);
    errno = err;
  };
  if (set_nonblock(listen_fd) != 0 ||
      tarvex::sys::calls.fcntl(listen_fd, F_SETFD, fd_flags | FD_CLOEXEC) == -1) {
    TARVEX_LOG("LocalServer: cannot adopt socket %d: %s\n", listen_fd, strerror(errno));
    put_back();
    return -1;
  }
  if (LocalServerSteps::take(this, listen_fd) != 0) {
    put_back();
    return -1;
  }
  return 0;
}

void LocalServer::process(int events) {
  if ((events & POLLNVAL) != 0) {
    // A descriptor closed under the server: stop polling it rather than spin.
    TARVEX_LOG("LocalServer: listening socket %d is not open\n", fd);
    del_events(POLLIN);
    return;
  }
  // A bounded number per pass, the rest in the passes after (the listener
  // stays readable): enough for a burst to be taken in a few passes, few
  // enough that a pass stays short under a flood of connects. A peer that connects and closes as
  // fast as it can would otherwise keep this loop from ever seeing EAGAIN, and every timer and
  // other handler of the loop would wait on it.
  for (int tries = 0; fd != -1 && tries < kAcceptsPerPass; ++tries) {
    int client = tarvex::sys::calls.accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client != -1) {
      LocalServerSteps::serve(this, client);
      continue;
    }
    switch (errno) {
      case EAGAIN:
        return;
      case EINTR:
      case ECONNABORTED:  // the client went away while queued
      case EPROTO:
        continue;
      default:
        LocalServerSteps::start_backoff(this, errno);
        return;
    }
  }
}

void LocalServerSteps::serve(LocalServer* self, int client) {
  ucred peer{};
  if (get_peer_cred(client, &peer.pid, &peer.uid, &peer.gid) != 0) {
    TARVEX_LOG_WARN("LocalServer: no credentials for a client: %s\n", strerror(errno));
    tarvex::sys::calls.close(client);
    return;
  }
  bool allowed = self->use_uids_ ? std::find(self->uids_.begin(), self->uids_.end(), peer.uid) !=
                                       self->uids_.end()
                                 : (self->check_ && self->check_(peer));
  unsigned int held = 0;
  if (!allowed) {
    if (self->detail_->refused.admit(&held)) {
      TARVEX_LOG_WARN("LocalServer: refused pid %d uid %u%s\n", static_cast<int>(peer.pid),
                      static_cast<unsigned>(peer.uid), Held(held).text);
    }
    tarvex::sys::calls.close(client);
    return;
  }
  if (self->max_clients_ != 0 && self->clients_ >= self->max_clients_) {
    if (self->detail_->busy.admit(&held)) {
      TARVEX_LOG_WARN("LocalServer: %zu clients already: refused pid %d%s\n", self->clients_,
                      static_cast<int>(peer.pid), Held(held).text);
    }
    // One non-blocking try: a fresh socket's buffer takes a short line, and a
    // client that cannot be told is closed all the same.
    ssize_t ignored = tarvex::sys::calls.send(client, self->refusal_.data(), self->refusal_.size(),
                                              MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    tarvex::sys::calls.close(client);
    return;
  }
  // No factory (cleared after the socket was made): nobody takes the client.
  if (!self->factory_) {
    tarvex::sys::calls.close(client);
    return;
  }
  // The listener's address as it is now: a factory that stops the server and
  // gives it a new socket does not change what this client was accepted on.
  const BoundAt listener = self->detail_->listener;
  if (self->factory_(client, peer)) {
    ++self->clients_;
    return;
  }
  if (accepted_from(listener, client)) tarvex::sys::calls.close(client);
}

void LocalServerSteps::start_backoff(LocalServer* self, int error) {
  unsigned int held = 0;
  if (self->detail_->backoff.admit(&held)) {
    TARVEX_LOG("LocalServer: accept failed: %s; not accepting for %u ms%s\n", strerror(error),
               self->backoff_ms_, Held(held).text);
  }
  self->del_events(POLLIN);
  if (self->backoff_timer_ != nullptr) return;
  self->backoff_timer_ = self->multiplexer->timers.create_timer(
      self->backoff_ms_, &LocalServerSteps::backoff_done, self);
  // Without a clock there is no back-off to wait for: keep accepting rather
  // than leave the listener unpolled for good.
  if (self->backoff_timer_ == nullptr) self->add_events(POLLIN);
}

void LocalServerSteps::backoff_done(void* server) {
  auto* self = static_cast<LocalServer*>(server);
  self->backoff_timer_ = nullptr;
  self->add_events(POLLIN);
}
