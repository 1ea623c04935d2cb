// SPDX-License-Identifier: Apache-2.0
// The Looper engine (built only when android-libutils-dev is installed).
#include "looper_engines.h"

#include <utils/Looper.h>

#include <vector>

namespace bench {
namespace {

class Handler : public android::MessageHandler {
 public:
  explicit Handler(LooperLoop* owner) : owner_(owner) {}
  void handleMessage(const android::Message& message) override {
    // Both fields are read at delivery, so the owner may set them after make(), but on_message
    // starts null and must be set before a message is due.
    owner_->on_message(owner_->arg, message.what);
  }

 private:
  LooperLoop* owner_;
};

struct Input {
  void (*on_input)(void*);
  void* arg;
};

int input_callback(int, int, void* data) {
  auto* in = static_cast<Input*>(data);
  in->on_input(in->arg);
  return 1;  // keep the descriptor registered
}

class Loop : public LooperLoop {
 public:
  Loop() : looper_(new android::Looper(false)), handler_(new Handler(this)) {}
  // Queued messages hold strong references to the handler, whose owner_ is a raw pointer to this
  // object.
  ~Loop() override { looper_->removeMessages(handler_); }
  void send_delayed(unsigned ms, int what) override {
    // Looper takes nanoseconds: 5 ms becomes 5000000. Widening before the multiplication matters,
    // as a 32-bit unsigned product would wrap from 4295 ms.
    looper_->sendMessageDelayed(static_cast<nsecs_t>(ms) * 1000000, handler_,
                                android::Message(what));
  }
  void remove(int what) override { looper_->removeMessages(handler_, what); }
  void add_input(int fd, void (*on_input)(void*), void* input_arg) override {
    // Each Input has its own heap allocation, so the pointer given to addFd stays valid when the
    // vector grows.
    inputs_.emplace_back(new Input{on_input, input_arg});
    looper_->addFd(fd, 0, android::Looper::EVENT_INPUT, input_callback, inputs_.back().get());
  }
  // The Input record stays in inputs_ until the Loop is destroyed.
  void remove_fd(int fd) override { looper_->removeFd(fd); }
  void poll_once(int timeout_ms) override { looper_->pollOnce(timeout_ms); }

 private:
  android::sp<android::Looper> looper_;
  android::sp<Handler> handler_;
  std::vector<std::unique_ptr<Input>> inputs_;
};

}  // namespace

std::unique_ptr<LooperLoop> LooperLoop::make() {
  return std::unique_ptr<LooperLoop>(new Loop);
}

}  // namespace bench
