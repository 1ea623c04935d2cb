// SPDX-License-Identifier: Apache-2.0
#include <tarvex/text_scan.h>

#include <cstdint>
#include <cstring>

namespace {

// Bits 9, 10, 13 and 32: HT, LF, CR and SP. With bit 0 (NUL) added, the bytes
// that end a token.
constexpr uint64_t kBlankMask = 0x100002600ULL;
constexpr uint64_t kTokenEndMask = kBlankMask | 1ULL;

// The c <= 32 test must come first: it keeps the shift below the mask's 64 bits, where a byte such
// as 200 would make it undefined.
bool in_mask(unsigned char c, uint64_t mask) {
  return c <= 32 && ((mask >> c) & 1U) != 0;
}
bool is_blank(unsigned char c) {
  return in_mask(c, kBlankMask);
}
bool is_token_end(unsigned char c) {
  return in_mask(c, kTokenEndMask);
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Whether value * 10 + digit still fits in 32 bits (at most 4294967295).
bool decimal_digit_fits(unsigned int value, unsigned int digit) {
  constexpr unsigned int kMaxTimesTen = 429496729U;  // 4294967295 / 10
  constexpr unsigned int kMaxLastDigit = 5U;         // 4294967295 % 10
  // With value 429496729, digit 5 gives exactly 4294967295 and passes, while 6 is refused. Testing
  // before the multiplication matters because unsigned arithmetic would wrap silently.
  return value < kMaxTimesTen || (value == kMaxTimesTen && digit <= kMaxLastDigit);
}

}  // namespace

// On success line_len excludes the LF but still counts a CR before it. Without an LF the result is
// false and line_len keeps its old value.
bool get_line(const unsigned char* data, size_t len, size_t& line_len) {
  if (len == 0) return false;
  const void* lf = std::memchr(data, '\n', len);
  if (lf == nullptr) return false;
  line_len = static_cast<size_t>(static_cast<const unsigned char*>(lf) - data);
  return true;
}

// Needs a NUL-terminated string, since no length bounds either loop. token_len is set only when a
// token is found.
const unsigned char* get_token(const unsigned char* str, size_t& token_len) {
  while (is_blank(*str)) ++str;
  if (*str == 0) return nullptr;
  const unsigned char* end = str + 1;
  while (!is_token_end(*end)) ++end;
  token_len = static_cast<size_t>(end - str);
  return str;
}

// After the first byte a NUL ends the token: for the bytes a, NUL, b the length is 1.
const unsigned char* get_token(const unsigned char* data, size_t len, size_t& token_len) {
  size_t i = 0;
  while (i < len && is_blank(data[i])) ++i;
  if (i == len) return nullptr;
  // The first byte belongs to the token whatever it is, a NUL included.
  size_t end = i + 1;
  while (end < len && !is_token_end(data[end])) ++end;
  token_len = end - i;
  return data + i;
}

const unsigned char* find_str(const unsigned char* data, size_t len, const unsigned char* pattern,
                              size_t pattern_len) {
  // Must precede the loop, whose len - pattern_len would otherwise wrap to a huge bound.
  if (pattern_len > len) return nullptr;
  if (pattern_len == 0) return data;
  for (size_t s = 0; s <= len - pattern_len; ++s) {
    if (std::memcmp(data + s, pattern, pattern_len) == 0) return data + s;
  }
  return nullptr;
}

// CR and LF are not skipped, unlike in get_token. Null means that the range is empty or holds
// nothing but spaces and tabs.
const unsigned char* SkipSpaces(const unsigned char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (data[i] != ' ' && data[i] != '\t') return data + i;
  }
  return nullptr;
}

// The whole range must be digits: "12x" fails and leaves 12 in value. An empty range succeeds with
// 0.
int parse_number(const unsigned char* data, size_t len, unsigned int& value) {
  value = 0;
  for (size_t i = 0; i < len; ++i) {
    if (!is_digit(data[i])) return -1;
    const unsigned int digit = data[i] - '0';
    if (!decimal_digit_fits(value, digit)) return -1;
    value = value * 10U + digit;
  }
  return 0;
}

// Parses a leading run of digits and needs at least one: "80;q" yields value 80 and used 2. On
// failure used is not written.
int parse_number(const unsigned char* data, size_t len, unsigned int& value, size_t& used) {
  if (len == 0 || !is_digit(data[0])) return -1;
  value = 0;
  size_t i = 0;
  for (; i < len && is_digit(data[i]); ++i) {
    const unsigned int digit = data[i] - '0';
    if (!decimal_digit_fits(value, digit)) return -1;
    value = value * 10U + digit;
  }
  used = i;
  return 0;
}

// Collects into acc so that value changes only on success. Leading zeros are free, as the limit is
// on magnitude, not on digit count.
int parse_hex_number(const unsigned char* data, size_t len, unsigned int& value) {
  uint32_t acc = 0;
  for (size_t i = 0; i < len; ++i) {
    // A top nibble in use means one more digit would leave 32 bits.
    if (acc >= 0x10000000U) return -1;
    const unsigned char c = data[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10U;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10U;
    } else {
      return -1;
    }
    acc = acc * 16U + digit;
  }
  value = acc;
  return 0;
}
