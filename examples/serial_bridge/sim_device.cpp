// SPDX-License-Identifier: Apache-2.0
#include "sim_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>

#include "log.h"

namespace serial_bridge {

namespace {

constexpr unsigned long kLineBufferSize = 1024;
constexpr unsigned long kLineMaxLength = 512;
constexpr size_t kAnswerBufferSize = 1100;   // "<tag> OK " and HEX of a 256-byte request
constexpr unsigned int kReopenLineMs = 100;  // when a new pty cannot be made

std::string text_of(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The argument text behind the command word: from the first non-space byte
// to the end of the line (empty when there is none).
std::string rest_after(const uint8_t* token, size_t token_len, const uint8_t* end) {
  const uint8_t* p = token + token_len;
  const uint8_t* q = SkipSpaces(p, static_cast<size_t>(end - p));
  return q == nullptr ? std::string() : text_of(q, static_cast<size_t>(end - q));
}

// The next blank-separated decimal number in [p, end): true and `value` set,
// `p` moved behind it.
bool next_number(const uint8_t*& p, const uint8_t* end, unsigned int& value) {
  size_t len = 0;
  const uint8_t* tok = get_token(p, static_cast<size_t>(end - p), len);
  if (tok == nullptr || parse_number(tok, len, value) != 0) return false;
  p = tok + len;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- SimLine

SimLine::SimLine(SimulatedDevice* d, int master_fd)
    : MessageLineHandler(master_fd, &d->loop, kLineBufferSize, kLineMaxLength), device(d) {}

bool SimLine::process_line(const uint8_t* line, size_t len) {
  return device->command(line, len);
}

void SimLine::on_closed() {
  device->line_broken(0);
}

void SimLine::on_error(int err) {
  device->line_broken(err);
}

// -------------------------------------------------------- SimulatedDevice

SimulatedDevice::SimulatedDevice(Multiplexer* owner_loop, const std::string& link_path,
                                 unsigned int reply_delay_ms)
    : ThreadBase(owner_loop),
      link_path_(link_path),
      reply_delay_ms_(reply_delay_ms),
      out_(kAnswerBufferSize) {}

SimulatedDevice::~SimulatedDevice() {
  // Stopped (or never started): only the owner's thread is left.
  loop.timers.del_timer(answer_timer_);
  loop.timers.del_timer(line_timer_);
  close_line();
}

int SimulatedDevice::open_line() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    SIM_LOG(kLogWarn, "posix_openpt: %s\n", strerror(errno));
    return -1;
  }
  char slave[64];
  if (grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, slave, sizeof slave) != 0 || set_nonblock(master) != 0) {
    SIM_LOG(kLogWarn, "cannot set up pty: %s\n", strerror(errno));
    ::close(master);
    return -1;
  }
  // Holding the slave open ourselves keeps the master readable while the
  // bridge has its side closed (else the master reports a hang-up and reads
  // fail with EIO), and lets us put the line into raw mode before anyone can
  // write: no echo, no newline translation.
  slave_keep_ = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_keep_ < 0 || set_up_tty(slave_keep_) != 0) {
    SIM_LOG(kLogWarn, "cannot open %s: %s\n", slave, strerror(errno));
    if (slave_keep_ >= 0) ::close(slave_keep_);
    slave_keep_ = -1;
    ::close(master);
    return -1;
  }
  // Publish the slave under the fixed path in one step, as udev does with
  // /dev/serial/by-id links.
  std::string tmp = link_path_ + ".new";
  unlink(tmp.c_str());
  if (symlink(slave, tmp.c_str()) != 0 || rename(tmp.c_str(), link_path_.c_str()) != 0) {
    SIM_LOG(kLogWarn, "cannot link %s: %s\n", link_path_.c_str(), strerror(errno));
    unlink(tmp.c_str());
    ::close(slave_keep_);
    slave_keep_ = -1;
    ::close(master);
    return -1;
  }
  line_ = new SimLine(this, master);
  loop.register_fd(line_, POLLIN);
  SIM_LOG(kLogInfo, "line up: %s -> %s\n", link_path_.c_str(), slave);
  return 0;
}

void SimulatedDevice::close_line() {
  if (line_ == nullptr) return;
  // Gone from the path first, so that the bridge's reopen fails until the
  // line is back; closing the master then hangs up the bridge's side.
  unlink(link_path_.c_str());
  delete line_;  // unregisters and closes the master
  line_ = nullptr;
  if (slave_keep_ >= 0) ::close(slave_keep_);
  slave_keep_ = -1;
}

void SimulatedDevice::drop_line(unsigned int back_after_ms) {
  if (line_ == nullptr) return;  // down already
  SIM_LOG(kLogInfo, "line drops for %u ms\n", back_after_ms);
  loop.timers.del_timer(answer_timer_);
  answer_timer_ = nullptr;
  close_line();
  report('D');
  loop.timers.del_timer(line_timer_);
  line_timer_ = loop.timers.create_timer(back_after_ms, &on_line_due, this);
}

void SimulatedDevice::on_line_due(void* device) {
  auto* self = static_cast<SimulatedDevice*>(device);
  self->line_timer_ = nullptr;
  if (self->open_line() == 0) {
    self->report('U');
  } else {
    self->line_timer_ = self->loop.timers.create_timer(kReopenLineMs, &on_line_due, self);
  }
}

void SimulatedDevice::report(char what) {
  // Worker to owner: one byte through the worker's end of the pair.
  if (::write(notifier.fd, &what, 1) != 1) {
    SIM_LOG(kLogWarn, "cannot report '%c' to the owner: %s\n", what, strerror(errno));
  }
}

bool SimulatedDevice::command(const uint8_t* line, size_t len) {
  if (len > 0 && line[len - 1] == '\r') --len;
  const uint8_t* end = line + len;
  unsigned int tag = 0;
  size_t used = 0;
  if (parse_number(line, len, tag, used) != 0 || used >= len || line[used] != ' ') {
    // Not a command of ours: say so without a tag, as an unsolicited line.
    answer("!ERR untagged line", reply_delay_ms_);
    return true;
  }
  char head[16];
  snprintf(head, sizeof head, "%u ", tag);
  std::string reply = head;

  const uint8_t* p = line + used + 1;
  size_t word_len = 0;
  const uint8_t* word = get_token(p, static_cast<size_t>(end - p), word_len);
  std::string cmd = word == nullptr ? std::string() : text_of(word, word_len);
  unsigned int delay = reply_delay_ms_;
  if (cmd == "PING") {
    reply += "OK PONG";
  } else if (cmd == "VERSION") {
    reply += "OK SIM-1 1.0";
  } else if (cmd == "ECHO") {
    reply += "OK " + rest_after(word, word_len, end);
  } else if (cmd == "ADD") {
    unsigned int a = 0;
    unsigned int b = 0;
    const uint8_t* q = word + word_len;
    if (next_number(q, end, a) && next_number(q, end, b)) {
      reply += "OK " + std::to_string(static_cast<uint64_t>(a) + b);
    } else {
      reply += "ERR bad number";
    }
  } else if (cmd == "HEX") {
    std::string text = rest_after(word, word_len, end);
    std::string hex(text.size() * 2, '\0');
    data2HexString(reinterpret_cast<unsigned char*>(&hex[0]),
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    reply += "OK " + hex;
  } else if (cmd == "SLOW" || cmd == "DROP") {
    unsigned int ms = 0;
    const uint8_t* q = word + word_len;
    if (!next_number(q, end, ms)) {
      reply += "ERR bad number";
    } else if (ms > kMaxDelayMs) {
      reply += "ERR at most " + std::to_string(kMaxDelayMs) + " ms";
    } else if (cmd == "SLOW") {
      reply += "OK DONE";
      delay = ms;
    } else {
      pending_drop_ms_ = ms == 0 ? 1 : ms;  // no answer: the line goes down instead
      reply.clear();
    }
  } else {
    reply += "ERR unknown command";
  }
  answer(reply, delay);
  return true;  // one command at a time: input waits until the answer is out
}

void SimulatedDevice::answer(const std::string& text, unsigned int delay_ms) {
  pending_answer_ = text;
  loop.timers.del_timer(answer_timer_);
  answer_timer_ = loop.timers.create_timer(delay_ms, &on_answer_due, this);
}

void SimulatedDevice::on_answer_due(void* device) {
  auto* self = static_cast<SimulatedDevice*>(device);
  self->answer_timer_ = nullptr;
  if (self->line_ == nullptr) return;
  if (self->pending_drop_ms_ != 0) {
    unsigned int ms = self->pending_drop_ms_;
    self->pending_drop_ms_ = 0;
    self->drop_line(ms);
    return;
  }
  const std::string& text = self->pending_answer_;
  size_t n = text.size() < self->out_.capacity - 1 ? text.size() : self->out_.capacity - 1;
  memcpy(self->out_.data, text.data(), n);
  self->out_.data[n] = '\n';
  self->out_.offset = 0;
  self->out_.length = n + 1;
  self->line_->write(self->out_);
  self->line_->trans_finished();  // the next command, if one is waiting
}

void SimulatedDevice::line_broken(int err) {
  SIM_LOG(kLogWarn, "line read failed: %s\n", err == 0 ? "end of input" : strerror(err));
  if (line_ != nullptr && line_->fd >= 0) line_->del_events(POLLIN);  // no busy loop
}

// Owner side.

void SimulatedDevice::process(int /*events*/) {
  char buf[16];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    multiplexer->unregister_fd(this);  // the worker's end is gone
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == 'D') ++drops_;
    if (buf[i] == 'U') ++comebacks_;
  }
}

int SimulatedDevice::on_starting() {
  return open_line() == 0 ? 0 : -1;
}

void SimulatedDevice::on_start_failed() {
  close_line();
}

void SimulatedDevice::on_stopped() {
  SIM_LOG(kLogInfo, "stopped\n");
}

// Worker side.

void SimulatedDevice::on_thread_start() {
  SIM_LOG(kLogInfo, "running\n");
}

void SimulatedDevice::on_thread_stop() {
  loop.timers.del_timer(answer_timer_);
  answer_timer_ = nullptr;
  loop.timers.del_timer(line_timer_);
  line_timer_ = nullptr;
  close_line();
}

void SimulatedDevice::process_msg(uint8_t msg) {
  if (msg == kMsgDrop) drop_line(kDropMs);
}

}  // namespace serial_bridge
