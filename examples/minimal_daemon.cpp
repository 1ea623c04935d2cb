// SPDX-License-Identifier: Apache-2.0
// The smallest useful libtarvex daemon: one loop, one handler, one timer.
//
// It reads text lines from standard input, answers each with its length, and
// stops at the end of the input, after five seconds without a line, or on
// SIGTERM or SIGHUP.
//
//   printf 'hello\nworld\n' | build/dev/examples/example_minimal_daemon
#include <tarvex/tarvex.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr unsigned int kIdleMs = 5000;

// The library cuts the input into lines; the daemon only says what a line does.
class LineCounter : public MessageLineHandler {
 public:
  explicit LineCounter(Multiplexer* loop)
      : MessageLineHandler(STDIN_FILENO, loop, 4096, 1024),
        idle_(loop->timers.create_timer(kIdleMs, on_idle, this)) {}
  // A pending timer would call back into a destroyed handler: delete it first.
  ~LineCounter() override { multiplexer->timers.del_timer(idle_); }

  bool process_line(const uint8_t* line, size_t len) override {
    std::printf("%zu bytes: %.*s\n", len, static_cast<int>(len),
                reinterpret_cast<const char*>(line));
    std::fflush(stdout);
    if (idle_ != nullptr) multiplexer->timers.set_new_due_time(idle_, kIdleMs);
    return false;  // no transaction started: keep reading
  }

  // End of input: the library has already unregistered and closed the descriptor.
  void on_closed() override { multiplexer->running = false; }

  void on_error(int err) override {
    std::fprintf(stderr, "minimal_daemon: read failed: errno %d\n", err);
    multiplexer->running = false;
  }

 private:
  // Timer callbacks are plain functions; this one gets the handler back.
  static void on_idle(void* self) {
    auto* counter = static_cast<LineCounter*>(self);
    counter->idle_ = nullptr;  // a fired timer's handle is stale: drop it
    counter->multiplexer->running = false;
  }

  TimerManager::Timer* idle_;  // pending idle timer, null once it fired
};

}  // namespace

int main() {
  Multiplexer loop;  // declared first, so destroyed last
  // SIGTERM (how init stops a service) and SIGHUP (the terminal went away)
  // come as calls on the loop's thread instead of killing the process.
  SignalEvents signals(&loop);
  if (signals.open({SIGTERM, SIGHUP}, [&loop](int, pid_t) { loop.running = false; }) != 0) return 1;
  LineCounter lines(&loop);  // unregisters and closes its descriptor when destroyed
  if (loop.register_fd(&lines, POLLIN) != 0) return 1;
  loop.run();  // returns once a handler or timer clears loop.running
  return 0;
}
