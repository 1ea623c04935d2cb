// SPDX-License-Identifier: Apache-2.0
// Fuzzes data2HexString and HexToBin against a reference model, with exactly
// sized input blocks (any read past `len` is caught by AddressSanitizer) and
// guarded output blocks (every byte written is compared with the model, the
// bytes that must stay untouched included).
//
// Input: byte 0 picks how the text for HexToBin is made (raw bytes, or bytes
// mapped onto hex digits with an occasional bad one), byte 1 a length
// adjustment (odd, negative, zero); the rest is the payload.
#include <tarvex/hex.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr unsigned char kSentinel = 0xC3;
constexpr size_t kGuard = 8;

int model_digit(char c) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  for (int v = 0; v < 16; ++v) {
    if (c == kLower[v] || c == kUpper[v]) return v;
  }
  return -1;
}

// What HexToBin must leave in `out` and return.
int model_hex_to_bin(const char* hex, int len, std::vector<unsigned char>& out) {
  if (len <= 0) return 0;
  for (int i = 0; i < len; i += 2) {
    int hi = model_digit(hex[i]);
    if (hi < 0) return -1;
    out[static_cast<size_t>(i / 2)] = static_cast<unsigned char>(hi * 16);
    if (i + 1 == len) return -1;
    int lo = model_digit(hex[i + 1]);
    if (lo < 0) return -1;
    out[static_cast<size_t>(i / 2)] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return 0;
}

void check_to_hex(const unsigned char* src, size_t n) {
  unsigned char* in = static_cast<unsigned char*>(malloc(n));
  if (n != 0) memcpy(in, src, n);
  std::vector<unsigned char> out(2 * n + kGuard, kSentinel);
  static const char kDigits[] = "0123456789ABCDEF";
  CHECK(data2HexString(out.data(), in, n) == out.data());
  for (size_t i = 0; i < n; ++i) {
    CHECK(out[2 * i] == kDigits[in[i] / 16]);
    CHECK(out[2 * i + 1] == kDigits[in[i] % 16]);
  }
  for (size_t i = 2 * n; i < out.size(); ++i) CHECK(out[i] == kSentinel);

  // Round trip: the text read back gives the same bytes.
  std::vector<char> text(out.begin(), out.begin() + static_cast<long>(2 * n));
  char* exact = static_cast<char*>(malloc(text.size()));
  if (!text.empty()) memcpy(exact, text.data(), text.size());
  std::vector<char> back(n + kGuard, static_cast<char>(kSentinel));
  CHECK(HexToBin(exact, static_cast<int>(2 * n), back.data()) == 0);
  CHECK(n == 0 || memcmp(back.data(), in, n) == 0);
  for (size_t i = n; i < back.size(); ++i) CHECK(back[i] == static_cast<char>(kSentinel));
  free(exact);
  free(in);
}

void check_from_hex(const char* text, size_t text_len, int len) {
  // Only `len` characters may be read; the block holds no more than that.
  size_t readable = len > 0 ? static_cast<size_t>(len) : 0;
  if (readable > text_len) readable = text_len;
  len = len > static_cast<int>(readable) ? static_cast<int>(readable) : len;
  char* hex = static_cast<char*>(malloc(readable));
  if (readable != 0) memcpy(hex, text, readable);

  size_t room = (readable + 1) / 2;
  std::vector<unsigned char> want(room + kGuard, kSentinel);
  std::vector<char> got(room + kGuard, static_cast<char>(kSentinel));
  int want_rc = model_hex_to_bin(hex, len, want);
  CHECK(HexToBin(hex, len, got.data()) == want_rc);
  CHECK(memcmp(got.data(), want.data(), got.size()) == 0);

  // Null pointers fail before anything else, whatever the length.
  CHECK(HexToBin(nullptr, len, got.data()) == -1);
  CHECK(HexToBin(hex, len, nullptr) == -1);
  CHECK(memcmp(got.data(), want.data(), got.size()) == 0);
  free(hex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = input[0];
  const uint8_t adjust = input[1];
  const unsigned char* payload = input + 2;
  const size_t n = size - 2;

  check_to_hex(payload, n);

  std::vector<char> text(payload, payload + n);
  if (mode & 1) {
    // Mostly valid digits, so that long runs of good pairs are explored; a
    // payload byte at 250 or above stays raw and is almost always invalid.
    static const char kAlphabet[] = "0123456789abcdefABCDEF";
    for (char& c : text) {
      unsigned char b = static_cast<unsigned char>(c);
      if (b < 250) c = kAlphabet[b % 22];
    }
  }
  int len = static_cast<int>(n);
  switch (adjust % 4) {
    case 0:
      break;  // the whole payload
    case 1:
      len = len > 0 ? len - 1 : 0;
      break;  // one shorter (odd/even flip)
    case 2:
      len = -static_cast<int>(adjust);
      break;  // zero or negative
    case 3:
      len = static_cast<int>(adjust) % (len + 1);
      break;
  }
  check_from_hex(text.data(), text.size(), len);
  return 0;
}
