// SPDX-License-Identifier: Apache-2.0
// Feeds a DeviceFileHandler from a device whose reads the input decides (how
// many bytes each read returns), with a subclass that consumes a random part
// of what it is handed, sometimes nothing for a long while, so the buffer
// fills up, input pauses and a timer checks for room again; time passes and
// the clock fails as the input says. The harness plays the event loop: it
// calls process() only while the handler's mask holds POLLIN.
//
// Checked after every step, against the plain byte stream the device gave:
//  - the unread bytes in the buffer are exactly the next bytes of the stream
//    after those consumed (nothing lost, doubled or reordered);
//  - no read asks for 0 bytes, and nothing is logged;
//  - input is never stuck: the mask holds POLLIN or a check for room is
//    pending;
// and at the end, once the subclass consumes everything it gets (and input
// goes on), every byte of the stream arrives within a bounded number of
// passes.
//
// The device also hangs up (reads return 0 once it is drained, and the loop
// reports POLLHUP or POLLERR, with POLLIN or without), goes away and comes
// back, and the stock process must deal with it: one line per hang-up, no
// read and no poll of the dead descriptor after that line, then a release and
// tries to open it again by timer. Every log line is predicted: the hang-up
// lines, the success line of each reopen, and for a run of failed tries the
// first failure and then at most one line a minute with the count since the
// line before (time jumps by up to 70 s here). Bytes the device still held
// when it was closed are gone with it; all others arrive.
#include <tarvex/device_file_handler.h>
#include <tarvex/multiplexer.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fuzz_common.h"
#include "host_log.h"
#include "internal/sys_calls.h"

namespace {

constexpr int kFd = 1000;  // a made-up descriptor

// The device: bytes written and not read yet, and how much the next reads
// return; whether it has hung up, whether the handler has been told (by the
// one line expected of it), and whether an open of its path would succeed.
std::string g_device;
size_t g_read_limit = 1;
bool g_hung = false;
bool g_told = false;
bool g_present = true;
std::vector<std::string> g_expected;  // the log lines predicted, in order
const char* const kPath = "/dev/fuzz";

ssize_t fake_read(int fd, void* buf, size_t n) {
  if (fd != kFd) fail("read of another descriptor");
  if (n == 0) fail("read of 0 bytes");
  if (g_told) fail("read after the hang-up was logged");
  if (g_device.empty() && g_hung) {
    g_told = true;
    g_expected.push_back(std::string("process: read ") + kPath + " return 0 [0(Success)]\n");
    return 0;
  }
  if (g_device.empty()) {
    errno = EAGAIN;
    return -1;
  }
  size_t k = std::min({n, g_device.size(), g_read_limit});
  memcpy(buf, g_device.data(), k);
  g_device.erase(0, k);
  return static_cast<ssize_t>(k);
}
std::string* g_stream = nullptr;  // the handler's record of what the device gave
int fake_close(int fd) {
  if (fd != kFd) return tarvex::sys::kRealCalls.close(fd);
  // What the device still held is gone with it.
  g_stream->resize(g_stream->size() - g_device.size());
  g_device.clear();
  g_hung = false;
  g_told = false;
  return 0;
}

// The model of a run of failed tries: no run, or the clock reading (ms) of
// its last line and the failures counted since.
bool g_in_run = false;
int64_t g_run_line_ms = 0;
unsigned g_run_failures = 0;
int g_opens = 0;

int fake_open(const char* path, int, mode_t) {
  if (strcmp(path, kPath) != 0) fail("open of another path");
  ++g_opens;
  const std::string head = std::string("start_open: open ") + kPath;
  if (g_present) {
    g_in_run = false;
    g_expected.push_back(head + " success\n");
    return kFd;
  }
  const std::string failed = head + " failed [2(No such file or directory)]";
  const int64_t now_ms = g_now / 1000000;
  if (!g_in_run || g_clock_fails) {
    if (!g_clock_fails) {
      g_in_run = true;
      g_run_line_ms = now_ms;
      g_run_failures = 0;
    }
    g_expected.push_back(failed + "\n");
  } else if (++g_run_failures, now_ms - g_run_line_ms >= 60000) {
    g_expected.push_back(failed + " " + std::to_string(g_run_failures) +
                         " times since the last line\n");
    g_run_line_ms = now_ms;
    g_run_failures = 0;
  }
  errno = ENOENT;
  return -1;
}

std::vector<std::string> g_log;
void log_sink(int, const char*, const char* text, void*) {
  g_log.emplace_back(text);
}

enum Policy : uint8_t { kAll, kNone, kSome, kSomeAndMove };

class Device : public DeviceFileHandler {
 public:
  Device(Multiplexer* mux, size_t size) : DeviceFileHandler(kPath, size, mux, false) {}
  int process_data(DataBuffer& buf) override {
    CHECK(buf.offset + buf.length <= buf.capacity);
    check_window();
    size_t take = 0;
    switch (policy) {
      case kAll:
        take = buf.length;
        break;
      case kNone:
        take = 0;
        break;
      case kSome:
      case kSomeAndMove:
        take = buf.length == 0 ? 0 : some % (buf.length + 1);
        break;
    }
    consumed.append(reinterpret_cast<const char*>(buf.data + buf.offset), take);
    buf.offset += take;
    buf.length -= take;
    if (policy == kSomeAndMove && buf.offset > 0) {
      memmove(buf.data, buf.data + buf.offset, buf.length);
      buf.offset = 0;
    }
    if (buf.length == 0) buf.offset = 0;
    return 0;
  }
  // The unread bytes are the stream's next bytes after those consumed.
  void check_window() const {
    CHECK(buffer.offset + buffer.length <= buffer.capacity);
    CHECK(stream.size() >= consumed.size() + buffer.length);
    CHECK(stream.compare(0, consumed.size(), consumed) == 0);
    CHECK(buffer.length == 0 ||
          memcmp(buffer.data + buffer.offset, stream.data() + consumed.size(), buffer.length) == 0);
  }
  Policy policy = kAll;
  size_t some = 0;
  std::string stream;    // everything the device gave (read or not)
  std::string consumed;  // what the subclass took, in order
};

bool polled(Multiplexer& mux, Device& dev) {
  size_t i = mux.find_handler(&dev);
  return i < mux.entries.size() && (mux.entries[i].events & POLLIN) != 0;
}
bool any_events(Multiplexer& mux, Device& dev) {
  size_t i = mux.find_handler(&dev);
  return i < mux.entries.size() && mux.entries[i].events != 0;
}
bool check_pending(Multiplexer& mux, Device& dev) {
  for (TimerManager::Timer* t : mux.timers.timer_list) {
    if (t->data == &dev) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::sys::calls.read = fake_read;
  tarvex::sys::calls.close = fake_close;
  tarvex::sys::calls.clock_gettime = fake_clock;
  tarvex::sys::calls.open = fake_open;
  tarvex_host_log_set_sink(log_sink, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider fdp(input, size);
  g_device.clear();
  g_read_limit = 1;
  g_now = 5000 * kNs;
  g_clock_fails = false;
  g_log.clear();
  g_expected.clear();
  g_hung = g_told = false;
  g_present = true;
  g_in_run = false;
  g_opens = 0;
  bool clock_failed = false;  // a hang-up may then leave the device closed for good
  const size_t capacity = fdp.ConsumeIntegralInRange<size_t>(1, 64);
  Multiplexer mux;
  {
    Device dev(&mux, capacity);
    dev.reopen_delay = fdp.ConsumeIntegralInRange<uint32_t>(1, 20);
    dev.fd = kFd;
    g_stream = &dev.stream;
    CHECK(mux.register_fd(&dev, POLLIN) == 0);

    auto step_checks = [&] {
      dev.check_window();
      if (g_clock_fails) clock_failed = true;
      CHECK(polled(mux, dev) || check_pending(mux, dev) || (dev.fd < 0 && clock_failed));
      // Once the hang-up is logged the dead descriptor is polled no more.
      CHECK(!g_told || !any_events(mux, dev));
      CHECK(g_log == g_expected);
    };
    // The loop polls: a registered descriptor with a mask reports input while
    // POLLIN is asked for, and a hang-up (with `bits`) whatever the mask.
    auto poll_once = [&](int bits) {
      if (!any_events(mux, dev)) return;
      int events = (polled(mux, dev) ? POLLIN : 0) | (g_hung ? bits : 0);
      if (events == 0) return;
      if ((events & POLLIN) == 0) {
        char shown[16];
        snprintf(shown, sizeof shown, "%#x", static_cast<unsigned>(events));
        g_expected.push_back(std::string("process: file ") + kPath + " unexpected event " + shown +
                             " [0(Success)]\n");
        g_told = true;
      }
      dev.process(events);
    };
    auto time_passes = [&](int64_t ms) {
      g_now += ms * 1000000LL;
      mux.timers.run();
    };

    int steps = 0;
    while (fdp.remaining_bytes() > 0 && steps++ < 300) {
      uint8_t op = fdp.ConsumeIntegral<uint8_t>();
      switch (op % 12) {
        case 0:
        case 1:
        case 2: {  // the device has more
          std::string chunk = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<size_t>(1, 80));
          g_device += chunk;
          dev.stream += chunk;
          break;
        }
        case 3:
        case 4:
        case 5:
        case 6: {  // the loop polls
          static const int kHangUpBits[] = {POLLHUP, POLLERR, POLLHUP | POLLERR, POLLHUP};
          poll_once(kHangUpBits[op / 16 % 4]);
          break;
        }
        case 7:
          if (op / 16 % 8 == 7) {
            time_passes(fdp.ConsumeIntegralInRange<int64_t>(0, 70000));
          } else {
            time_passes(fdp.ConsumeIntegralInRange<int64_t>(0, 3 * dev.reopen_delay));
          }
          break;
        case 8:
        case 9:
          dev.policy = static_cast<Policy>(fdp.ConsumeIntegral<uint8_t>() % 4);
          dev.some = fdp.ConsumeIntegral<uint8_t>();
          break;
        case 10:
          g_read_limit = fdp.ConsumeIntegralInRange<size_t>(1, 100);
          break;
        case 11:
          if (op / 16 % 4 == 0) {
            g_clock_fails = !g_clock_fails;
          } else if (op / 16 % 4 == 1) {
            g_hung = true;  // unplugged: it hangs up and its path goes
            g_present = false;
          } else if (op / 16 % 4 == 2) {
            g_hung = true;  // hangs up, the path stays
          } else {
            g_present = true;  // plugged in again
          }
          break;
      }
      step_checks();
    }

    // The subclass now takes everything and the device is back for good;
    // every byte must arrive.
    dev.policy = kAll;
    g_clock_fails = false;
    g_present = true;
    for (int guard = 0; guard < 100000 && dev.consumed.size() < dev.stream.size(); ++guard) {
      // Unread bytes are handed over after the next read: let one more come.
      if (g_device.empty() && !g_hung) {
        g_device += '.';
        dev.stream += '.';
      }
      if (dev.fd < 0 && mux.timers.timer_list.empty()) {
        dev.start_open(false, true);  // left closed by a failing clock: the daemon reopens
      } else if (any_events(mux, dev) && (polled(mux, dev) || g_hung)) {
        poll_once(POLLHUP);
      } else {
        time_passes(dev.reopen_delay);
      }
      step_checks();
    }
    CHECK(dev.consumed == dev.stream);
    CHECK(dev.buffer.length == 0);
    mux.unregister_fd(&dev);
    dev.fd = -1;
  }
  g_stream = nullptr;
  CHECK(mux.timers.timer_list.empty());  // the destructor deleted a pending check
  return 0;
}
