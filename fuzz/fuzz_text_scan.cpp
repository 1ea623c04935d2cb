// SPDX-License-Identifier: Apache-2.0
// Fuzzes the scanners and parsers of text_scan.h against a plain reference
// model written from their contracts, byte by byte with no tricks.
//
// Input: the first byte is the split point between a haystack and a pattern
// (for find_str); the rest is the haystack followed by the pattern. Every
// function runs on the haystack, and the parsers also on each of its
// blank-separated tokens. The haystack is copied into a heap block of exactly
// its size, so AddressSanitizer catches any read outside the range; the string
// form of get_token gets a copy that ends at its NUL.
#include <tarvex/text_scan.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr size_t kUntouched = 0xDEADBEEFu;
constexpr unsigned int kUntouchedValue = 0xA5A5A5A5u;

bool model_blank(unsigned char c) {
  return c == 9 || c == 10 || c == 13 || c == 32;
}
bool model_token_end(unsigned char c) {
  return model_blank(c) || c == 0;
}
bool model_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
int model_hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An exactly sized heap copy, so that any byte read past the end is reported
// (an empty one is a zero-size block: any read at all is reported).
struct Exact {
  explicit Exact(const unsigned char* src, size_t n) : size(n) {
    data = static_cast<unsigned char*>(malloc(n));
    if (n != 0) memcpy(data, src, n);
  }
  ~Exact() { free(data); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  unsigned char* data;
  size_t size;
};

void check_get_line(const unsigned char* d, size_t n) {
  size_t want = n;
  for (size_t i = 0; i < n; ++i) {
    if (d[i] == '\n') {
      want = i;
      break;
    }
  }
  size_t got = kUntouched;
  bool found = get_line(d, n, got);
  CHECK(found == (want != n));
  CHECK(got == (found ? want : kUntouched));
}

void check_get_token_range(const unsigned char* d, size_t n) {
  size_t i = 0;
  while (i < n && model_blank(d[i])) ++i;
  size_t got_len = kUntouched;
  const unsigned char* got = get_token(d, n, got_len);
  if (i == n) {
    CHECK(got == nullptr);
    CHECK(got_len == kUntouched);
    return;
  }
  size_t end = i + 1;
  while (end < n && !model_token_end(d[end])) ++end;
  CHECK(got == d + i);
  CHECK(got_len == end - i);
}

void check_get_token_string(const unsigned char* d, size_t n) {
  // The string runs to the first NUL of the input, or to the end of it.
  size_t str_len = 0;
  while (str_len < n && d[str_len] != 0) ++str_len;
  std::vector<unsigned char> tmp(d, d + str_len);
  tmp.push_back(0);
  Exact s(tmp.data(), tmp.size());
  size_t i = 0;
  while (model_blank(s.data[i])) ++i;
  size_t got_len = kUntouched;
  const unsigned char* got = get_token(s.data, got_len);
  if (s.data[i] == 0) {
    CHECK(got == nullptr);
    CHECK(got_len == kUntouched);
    return;
  }
  size_t end = i + 1;
  while (!model_token_end(s.data[end])) ++end;
  CHECK(got == s.data + i);
  CHECK(got_len == end - i);
}

void check_find_str(const unsigned char* d, size_t n, const unsigned char* p, size_t pn) {
  const unsigned char* want = nullptr;
  if (pn <= n) {
    for (size_t s = 0; s + pn <= n && want == nullptr; ++s) {
      bool same = true;
      for (size_t k = 0; k < pn; ++k) same = same && d[s + k] == p[k];
      if (same) want = d + s;
    }
  }
  CHECK(find_str(d, n, p, pn) == want);
}

void check_skip_spaces(const unsigned char* d, size_t n) {
  const unsigned char* want = nullptr;
  for (size_t i = 0; i < n && want == nullptr; ++i) {
    if (d[i] != ' ' && d[i] != '\t') want = d + i;
  }
  CHECK(SkipSpaces(d, n) == want);
}

// The decimal parsers reject every number above 2^32 - 1; `value` holds the
// digits taken before the failing byte.
void check_parse_number(const unsigned char* d, size_t n) {
  uint64_t acc = 0;
  int want = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!model_digit(d[i]) || acc * 10 + (d[i] - '0') > 0xFFFFFFFFu) {
      want = -1;
      break;
    }
    acc = acc * 10 + (d[i] - '0');
  }
  unsigned int value = kUntouchedValue;
  CHECK(parse_number(d, n, value) == want);
  CHECK(value == acc);
}

void check_parse_number_used(const unsigned char* d, size_t n) {
  unsigned int value = kUntouchedValue;
  size_t used = kUntouched;
  int got = parse_number(d, n, value, used);
  if (n == 0 || !model_digit(d[0])) {
    CHECK(got == -1);
    CHECK(value == kUntouchedValue);
    CHECK(used == kUntouched);
    return;
  }
  uint64_t acc = 0;
  size_t i = 0;
  bool overflow = false;
  for (; i < n && model_digit(d[i]); ++i) {
    if (acc * 10 + (d[i] - '0') > 0xFFFFFFFFu) {
      overflow = true;
      break;
    }
    acc = acc * 10 + (d[i] - '0');
  }
  CHECK(got == (overflow ? -1 : 0));
  CHECK(value == acc);
  CHECK(used == (overflow ? kUntouched : i));
}

void check_parse_hex(const unsigned char* d, size_t n) {
  uint64_t acc = 0;
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    int v = model_hex(d[i]);
    if (v < 0 || acc * 16 + static_cast<uint64_t>(v) > 0xFFFFFFFFu) {
      ok = false;
    } else {
      acc = acc * 16 + static_cast<uint64_t>(v);
    }
  }
  unsigned int value = kUntouchedValue;
  CHECK(parse_hex_number(d, n, value) == (ok ? 0 : -1));
  CHECK(value == (ok ? acc : kUntouchedValue));
}

void check_parsers(const unsigned char* d, size_t n) {
  check_parse_number(d, n);
  check_parse_number_used(d, n);
  check_parse_hex(d, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0) return 0;
  const size_t split = input[0];
  const unsigned char* rest = input + 1;
  const size_t rest_len = size - 1;
  const size_t pattern_len = split < rest_len ? split : rest_len;
  const size_t hay_len = rest_len - pattern_len;

  Exact hay(rest, hay_len);
  Exact pattern(rest + hay_len, pattern_len);

  check_get_line(hay.data, hay.size);
  check_get_token_range(hay.data, hay.size);
  check_get_token_string(hay.data, hay.size);
  check_find_str(hay.data, hay.size, pattern.data, pattern.size);
  check_skip_spaces(hay.data, hay.size);
  check_parsers(hay.data, hay.size);

  // Each token on its own, as a daemon parses the fields of a command line.
  size_t pos = 0;
  while (pos < hay.size) {
    size_t tok_len = 0;
    const unsigned char* tok = get_token(hay.data + pos, hay.size - pos, tok_len);
    if (tok == nullptr) break;
    Exact t(tok, tok_len);
    check_parsers(t.data, t.size);
    check_find_str(t.data, t.size, pattern.data, pattern.size);
    pos = static_cast<size_t>(tok - hay.data) + tok_len;
  }
  return 0;
}
