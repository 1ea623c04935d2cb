// SPDX-License-Identifier: Apache-2.0
#include <tarvex/local_server.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <tarvex/local_socket.h>
#include <tarvex/multiplexer.h>
#include <tarvex/peer_cred.h>
#include <algorithm>
#include <utility>

#include "internal/sys_calls.h"
#include "internal/throttle.h"
#include "log/log_internal.h"

// An abstract name fills sun_path behind its leading zero byte.
constexpr size_t kMaxNameLength = sizeof(sockaddr_un::sun_path) - 1;
// The shortest back-off set_backoff() takes.
constexpr unsigned int kMinBackoffMs = 10;

// Any local process can make a server refuse clients, and a shortage of
// descriptors lasts as long as it lasts: each server logs the first line of a
// run, then at most one a minute with the count since (per kind, so that a
// run of one kind never hides the first line of another).
namespace {
using tarvex::internal::ThrottleTable;
ThrottleTable& refused_runs() {
  static ThrottleTable* table = new ThrottleTable;
  return *table;  // never destroyed: servers may outlive statics
}
ThrottleTable& full_runs() {
  static ThrottleTable* table = new ThrottleTable;
  return *table;
}
ThrottleTable& accept_runs() {
  static ThrottleTable* table = new ThrottleTable;
  return *table;
}
}  // namespace

// The steps of accepting, as a friend so that they stay local to the library.
struct LocalServerSteps {
  static int take(LocalServer* self, int listen_fd);
  static void serve(LocalServer* self, int client);
  static void start_backoff(LocalServer* self, int error);
  static void backoff_done(void* server);
};

LocalServer::LocalServer(Multiplexer* multiplexer) : FdHandler(-1, multiplexer) {
  uids_.push_back(geteuid());
}

LocalServer::~LocalServer() {
  multiplexer->timers.del_timer(backoff_timer_);
  backoff_timer_ = nullptr;
  refused_runs().forget(this);
  full_runs().forget(this);
  accept_runs().forget(this);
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
  self->fd = listen_fd;
  if (self->multiplexer->register_fd(self, POLLIN) != 0) {
    self->fd = -1;
    errno = EBUSY;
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
  // The socket helper fails a name too long for the address without setting
  // errno; say why here.
  if (name != nullptr && strlen(name) > kMaxNameLength) {
    errno = ENAMETOOLONG;
    TARVEX_LOG("LocalServer: socket name of %zu bytes is too long\n", strlen(name));
    return -1;
  }
  int s = create_listening_local_abstract_socket(name, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s == -1) {
    TARVEX_LOG("LocalServer: cannot listen on @%s: %s\n", name ? name : "(null)", strerror(errno));
    return -1;
  }
  // The helper listens with a small backlog; a server takes bursts of clients.
  if (tarvex::sys::calls.listen(s, SOMAXCONN) != 0) {
    TARVEX_LOG("LocalServer: listen on @%s failed: %s\n", name, strerror(errno));
    tarvex::sys::close_keeping_errno(s);
    return -1;
  }
  if (LocalServerSteps::take(this, s) != 0) {
    tarvex::sys::close_keeping_errno(s);
    return -1;
  }
  return 0;
}

int LocalServer::adopt(int listen_fd) {
  if (fd != -1) {
    errno = EBUSY;
    return -1;
  }
  if (!factory_ || listen_fd < 0) {
    errno = EINVAL;
    return -1;
  }
  // A descriptor that is not a listening socket would fail every accept: refuse
  // it here rather than back off on it forever.
  int listening = 0;
  socklen_t len = sizeof listening;
  if (tarvex::sys::calls.getsockopt(listen_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
    TARVEX_LOG("LocalServer: cannot adopt %d: %s\n", listen_fd, strerror(errno));
    return -1;
  }
  if (listening == 0) {
    errno = EINVAL;
    TARVEX_LOG("LocalServer: cannot adopt %d: not a listening socket\n", listen_fd);
    return -1;
  }
  int flags = tarvex::sys::calls.fcntl(listen_fd, F_GETFL, 0);
  if (flags == -1 || tarvex::sys::calls.fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) == -1 ||
      tarvex::sys::calls.fcntl(listen_fd, F_SETFD, FD_CLOEXEC) == -1) {
    TARVEX_LOG("LocalServer: cannot adopt socket %d: %s\n", listen_fd, strerror(errno));
    return -1;
  }
  return LocalServerSteps::take(this, listen_fd);
}

void LocalServer::process(int events) {
  if ((events & POLLNVAL) != 0) {
    // A descriptor closed under the server: stop polling it rather than spin.
    TARVEX_LOG("LocalServer: listening socket %d is not open\n", fd);
    del_events(POLLIN);
    return;
  }
  while (fd != -1) {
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
  unsigned int held = 0;
  if (get_peer_cred(client, &peer.pid, &peer.uid, &peer.gid) != 0) {
    const int err = errno;
    if (refused_runs().admit(self, &held)) {
      TARVEX_LOG_WARN("LocalServer: no credentials for a client: %s (%u more refused since)\n",
                      strerror(err), held);
    }
    tarvex::sys::calls.close(client);
    return;
  }
  bool allowed = self->use_uids_ ? std::find(self->uids_.begin(), self->uids_.end(), peer.uid) !=
                                       self->uids_.end()
                                 : (self->check_ && self->check_(peer));
  if (!allowed) {
    if (refused_runs().admit(self, &held)) {
      TARVEX_LOG_WARN("LocalServer: refused pid %d uid %u (%u more refused since)\n",
                      static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid), held);
    }
    tarvex::sys::calls.close(client);
    return;
  }
  if (self->max_clients_ != 0 && self->clients_ >= self->max_clients_) {
    if (full_runs().admit(self, &held)) {
      TARVEX_LOG_WARN("LocalServer: %zu clients already: refused pid %d (%u more since)\n",
                      self->clients_, static_cast<int>(peer.pid), held);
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
  if (self->factory_ && self->factory_(client, peer)) {
    ++self->clients_;
  } else {
    tarvex::sys::calls.close(client);
  }
}

void LocalServerSteps::start_backoff(LocalServer* self, int error) {
  unsigned int held = 0;
  if (accept_runs().admit(self, &held)) {
    TARVEX_LOG("LocalServer: accept failed: %s; not accepting for %u ms (%u more since)\n",
               strerror(error), self->backoff_ms_, held);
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
