// SPDX-License-Identifier: Apache-2.0
#include "handlers/device_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <tarvex/device_file_handler.h>
#include <tarvex/device_watch.h>
#include <tarvex/multiplexer.h>
#include "internal/sys_calls.h"
#include "log/log_internal.h"

namespace {

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The inotify descriptor of one handler's wait, in the handler's loop.
class FolderWait : public FdHandler {
 public:
  FolderWait(int fd, DeviceFileHandler* device, std::string name)
      : FdHandler(fd, device->multiplexer), device_(device), name_(std::move(name)) {}
  void process(int events) override;

 private:
  DeviceFileHandler* device_;
  std::string name_;  // the device's name in the watched folder
};

// Handlers that opted in, with their wait while one is under way. Handlers of
// several loops share the table, hence the lock; a wait itself is touched only
// on its handler's loop thread.
struct Watches {
  std::mutex lock;
  std::unordered_map<const DeviceFileHandler*, std::unique_ptr<FolderWait>> waits;
};

Watches& watches() {
  static Watches* table = new Watches;  // never destroyed: handlers may outlive statics
  return *table;
}

// Takes the handler's wait out of the table, leaving the opt-in.
std::unique_ptr<FolderWait> take_wait(const DeviceFileHandler* handler) {
  Watches& w = watches();
  std::lock_guard<std::mutex> hold(w.lock);
  auto it = w.waits.find(handler);
  if (it == w.waits.end()) return nullptr;
  return std::move(it->second);
}

void FolderWait::process(int /*events*/) {
  // Read every event queued; the buffer holds at least one whole event.
  alignas(inotify_event) char buf[4096];
  bool appeared = false;
  for (;;) {
    const ssize_t n = tarvex::sys::calls.read(fd, buf, sizeof buf);
    if (n <= 0) {
      // EAGAIN: all read. Any other failure: try the device rather than
      // sleep on a watch that no longer reports.
      if (n < 0 && errno != EAGAIN && errno != EINTR) appeared = true;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // The folder itself went, or events were lost: the watch can no longer
      // be relied on, and a try tells the handler where it stands.
      if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) appeared = true;
      if (e->len > 0 && name_ == e->name) appeared = true;
    }
  }
  if (!appeared) return;
  DeviceFileHandler* device = device_;
  std::unique_ptr<FolderWait> self = take_wait(device);
  self.reset();  // this object: touched no more
  device->start_open(!device->reopen_nonblock, device->reopen_register);
}

}  // namespace

int watch_device_folder(DeviceFileHandler* handler, bool on) {
  if (handler == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::unique_ptr<FolderWait> ended;
  bool had_wait = false;
  {
    Watches& w = watches();
    std::lock_guard<std::mutex> hold(w.lock);
    auto it = w.waits.find(handler);
    if (on) {
      if (it == w.waits.end()) w.waits.emplace(handler, nullptr);
    } else if (it != w.waits.end()) {
      had_wait = it->second != nullptr;
      ended = std::move(it->second);
      w.waits.erase(it);
    }
  }
  // Turned off while waiting: the device goes back to the retry timer.
  if (had_wait && handler->reopen_timer == nullptr) {
    handler->reopen_timer = handler->multiplexer->timers.create_timer(
        handler->reopen_delay, &DeviceFileHandler::reopen_timer_func, handler);
  }
  return 0;
}

namespace tarvex::internal {

bool wait_for_device(DeviceFileHandler* handler, int err) {
  if (err != ENOENT && err != EACCES && err != EPERM) return false;
  {
    Watches& w = watches();
    std::lock_guard<std::mutex> hold(w.lock);
    auto it = w.waits.find(handler);
    if (it == w.waits.end()) return false;   // not opted in
    if (it->second != nullptr) return true;  // waiting already
  }
  const std::string& path = handler->path;
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;

  const int fd = sys::calls.inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  if (sys::calls.inotify_add_watch(fd, folder.c_str(), kWatchMask) < 0) {
    sys::close_keeping_errno(fd);
    return false;
  }
  // A device that appeared between the failed open and the watch would give
  // no event: the timer tries it instead.
  struct stat st;
  if (err == ENOENT && sys::calls.stat(path.c_str(), &st) == 0) {
    sys::close_keeping_errno(fd);
    return false;
  }
  auto wait = std::make_unique<FolderWait>(fd, handler, name);
  if (handler->multiplexer->register_fd(wait.get(), POLLIN) != 0) return false;  // closes fd
  {
    Watches& w = watches();
    std::lock_guard<std::mutex> hold(w.lock);
    w.waits[handler] = std::move(wait);
  }
  return true;
}

void end_device_wait(DeviceFileHandler* handler) {
  take_wait(handler);
}

void forget_device_watch(DeviceFileHandler* handler) {
  std::unique_ptr<FolderWait> ended;
  Watches& w = watches();
  std::lock_guard<std::mutex> hold(w.lock);
  auto it = w.waits.find(handler);
  if (it == w.waits.end()) return;
  ended = std::move(it->second);
  w.waits.erase(it);
}

}  // namespace tarvex::internal
