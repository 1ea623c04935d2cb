// SPDX-License-Identifier: Apache-2.0
// Android's Looper (utils/Looper.h from android-libutils-dev) behind a small
// interface of its own idiom, so that the workloads need not include the
// Android headers: timers are messages (sendMessageDelayed, removeMessages)
// to one MessageHandler, descriptors are addFd with a callback, and the loop
// is pollOnce. LooperLoop::make() is null when the benchmark was built
// without the packages.
#ifndef TARVEX_BENCH_LOOPER_ENGINES_H
#define TARVEX_BENCH_LOOPER_ENGINES_H

#include <memory>

namespace bench {

class LooperLoop {
 public:
  static std::unique_ptr<LooperLoop> make();
  virtual ~LooperLoop() = default;
  // sendMessageDelayed(ms, handler, Message(what)); handleMessage calls
  // on_message(arg, what).
  virtual void send_delayed(unsigned ms, int what) = 0;
  // removeMessages(handler, what).
  virtual void remove(int what) = 0;
  // addFd(fd, ident, EVENT_INPUT, callback, data); the callback calls
  // on_input(input_arg) and keeps the descriptor registered.
  virtual void add_input(int fd, void (*on_input)(void*), void* input_arg) = 0;
  virtual void remove_fd(int fd) = 0;
  // pollOnce(timeout_ms).
  virtual void poll_once(int timeout_ms) = 0;

  void (*on_message)(void* arg, int what) = nullptr;
  void* arg = nullptr;
};

#ifndef TARVEX_BENCH_LOOPER
inline std::unique_ptr<LooperLoop> LooperLoop::make() {
  return nullptr;
}
#endif

}  // namespace bench

#endif  // TARVEX_BENCH_LOOPER_ENGINES_H
