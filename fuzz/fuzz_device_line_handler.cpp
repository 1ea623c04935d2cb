// SPDX-License-Identifier: Apache-2.0
// Feeds a DeviceLineHandler arbitrary bytes in arbitrary chunks, with a
// random buffer size, max_line_len and CR removal, and transactions (ended
// later, or at once from inside process_line), and compares the lines handed
// on with a reference model that works on the whole stream as a string:
// every complete line no longer than the longest served (max_line_len, and
// one byte less than the buffer; the CR counted), in order, with the CR
// before its newline removed when asked. The harness plays the reads: it
// appends a chunk behind the unread bytes and calls process_data, and ends a
// pending transaction before the buffer can fill.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <tarvex/device_line_handler.h>
#include <tarvex/multiplexer.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "host_log.h"

namespace {

// What process_line does with a line, chosen by the input per line.
enum Decision : uint8_t { kNone, kStart, kStartAndFinishAtOnce };

class Handler : public DeviceLineHandler {
 public:
  Handler(Multiplexer* mux, unsigned long size, unsigned long max)
      : DeviceLineHandler("", mux, false, size, max) {}
  bool process_line(const uint8_t* line, size_t len) override {
    CHECK(line >= buffer.data && line + len < buffer.data + buffer.capacity);
    got.emplace_back(reinterpret_cast<const char*>(line), len);
    Decision d = decisions.empty() ? kNone : decisions.front();
    if (!decisions.empty()) decisions.pop_front();
    if (d == kStartAndFinishAtOnce) trans_finished();
    return d != kNone;
  }
  std::deque<Decision> decisions;
  std::vector<std::string> got;
};

void quiet(int, const char*, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvex_host_log_set_sink(&quiet, nullptr);
  FuzzedDataProvider in(data, size);
  const unsigned long capacity = in.ConsumeIntegralInRange<unsigned long>(1, 300);
  const unsigned long max_line = in.ConsumeIntegralInRange<unsigned long>(0, 400);
  const bool strip = in.ConsumeBool();

  Multiplexer mux;
  Handler h(&mux, capacity, max_line);
  h.strip_cr = strip;
  // An open descriptor, never registered: trans_finished() then serves the
  // lines that wait, as it does for an open device.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 0;
  close(p[1]);
  h.fd = p[0];

  std::string stream;
  while (in.remaining_bytes() > 0) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    if (op % 8 == 0) {
      h.decisions.push_back(static_cast<Decision>(in.ConsumeIntegralInRange<int>(0, 2)));
      continue;
    }
    if (op % 8 == 1 && h.trans_pending()) {
      h.trans_finished();
      continue;
    }
    DataBuffer& b = h.buffer;
    while (h.trans_pending() && b.offset + b.length >= b.capacity) h.trans_finished();
    const size_t room = b.capacity - b.offset - b.length;
    std::string chunk = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, room));
    if (chunk.empty()) break;
    stream += chunk;
    std::memcpy(b.data + b.offset + b.length, chunk.data(), chunk.size());
    b.length += chunk.size();
    h.process_data(b);
    CHECK(h.buffer.offset + h.buffer.length <= h.buffer.capacity);
  }
  while (h.trans_pending()) h.trans_finished();

  const size_t longest = std::min<size_t>(max_line, capacity - 1);
  std::vector<std::string> want;
  size_t start = 0;
  for (size_t lf; (lf = stream.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = stream.substr(start, lf - start);
    if (line.size() > longest) continue;
    if (strip && !line.empty() && line.back() == '\r') line.pop_back();
    want.push_back(line);
  }
  CHECK(h.got == want);
  tarvex_host_log_set_sink(nullptr, nullptr);
  return 0;
}
