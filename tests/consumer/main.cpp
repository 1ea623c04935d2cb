// SPDX-License-Identifier: Apache-2.0
// A tiny daemon that uses only the installed headers and library: a handler
// serves the read end of a pipe, a timer writes one byte into the pipe, and
// the handler stops the loop when the byte arrives. A second, later timer
// stops a loop that never sees the byte, and the run fails.
#include <tarvex/tarvex.h>

#include <unistd.h>

#include <cstdio>

namespace {

class PipeReader : public FdHandler {
 public:
  PipeReader(int fd, Multiplexer* loop) : FdHandler(fd, loop) {}

  void process(int events) override {
    char c = 0;
    if ((events & POLLIN) != 0 && ::read(fd, &c, 1) == 1) {
      received = c;
      multiplexer->running = false;
    }
  }

  char received = 0;
};

int g_write_fd = -1;
bool g_timed_out = false;

void send_byte(void*) {
  if (::write(g_write_fd, "t", 1) != 1) std::perror("write");
}

void give_up(void* loop) {
  g_timed_out = true;
  static_cast<Multiplexer*>(loop)->running = false;
}

}  // namespace

int main() {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    return 1;
  }
  g_write_fd = fds[1];

  Multiplexer loop;
  PipeReader reader(fds[0], &loop);  // destroyed before the loop; closes fds[0]
  if (loop.register_fd(&reader, POLLIN) != 0 ||
      loop.timers.add_timer(20, send_byte, nullptr) != 0 ||
      loop.timers.add_timer(5000, give_up, &loop) != 0) {
    std::fprintf(stderr, "consumer: setting up the loop failed\n");
    return 1;
  }
  loop.run();
  ::close(fds[1]);

  if (g_timed_out || reader.received != 't') {
    std::fprintf(stderr, "consumer: the byte never reached the handler\n");
    return 1;
  }
  std::printf("consumer: loop ran, timer fired, handler read the byte, loop stopped\n");
  return 0;
}
