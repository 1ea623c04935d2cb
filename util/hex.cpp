// SPDX-License-Identifier: Apache-2.0
#include <tarvex/hex.h>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of a hex digit, or -1 for any other character.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

unsigned char* data2HexString(unsigned char* out, const unsigned char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = static_cast<unsigned char>(kHexDigits[data[i] >> 4]);
    out[2 * i + 1] = static_cast<unsigned char>(kHexDigits[data[i] & 0x0F]);
  }
  return out;
}

int HexToBin(const char* hex, int len, char* out) {
  if (hex == nullptr || out == nullptr) return -1;
  if (len <= 0) return 0;
  for (int i = 0; i < len; i += 2) {
    int k = i / 2;
    int high = digit_value(hex[i]);
    if (high < 0) return -1;
    // The high nibble is stored at once, so it stays when the second digit
    // turns out bad or missing.
    out[k] = static_cast<char>(high << 4);
    if (i + 1 >= len) return -1;
    int low = digit_value(hex[i + 1]);
    if (low < 0) return -1;
    out[k] = static_cast<char>((high << 4) | low);
  }
  return 0;
}
