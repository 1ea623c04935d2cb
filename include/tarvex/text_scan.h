// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_TEXT_SCAN_H
#define TARVEX_TEXT_SCAN_H

#include <cstddef>

#include "tarvex_export.h"

// Scanning and parsing of byte ranges owned by the caller. Nothing is copied,
// allocated or modified, and nothing outside [data, data + len) is read (the
// string form of get_token reads up to its NUL). An out-parameter that is not
// written keeps the caller's value. Blanks are HT, LF, CR and SP; spaces (for
// SkipSpaces) are SP and HT.

/// True when the range holds a LF; `line_len` is then the index of the first.
TARVEX_API bool get_line(const unsigned char* data, size_t len, size_t& line_len);
/// The first blank-separated token of a NUL-terminated string, or null.
TARVEX_API const unsigned char* get_token(const unsigned char* str, size_t& token_len);
/// The first blank-separated token of a range, or null. A NUL right after the
/// leading blanks starts a token; a NUL later on ends one.
TARVEX_API const unsigned char* get_token(const unsigned char* data, size_t len, size_t& token_len);
/// The leftmost occurrence of `pattern` in the range, or null. An empty pattern
/// matches at `data`.
TARVEX_API const unsigned char* find_str(const unsigned char* data, size_t len,
                                         const unsigned char* pattern, size_t pattern_len);
/// The first byte that is neither SP nor HT, or null.
TARVEX_API const unsigned char* SkipSpaces(const unsigned char* data, size_t len);
/// 0 when the whole range is decimal digits of a number below 2^32 (an empty
/// range gives 0); -1 otherwise. `value` is set to 0 first; after -1 it holds
/// the number formed by the digits before the first non-digit or before the
/// first digit that would not fit.
TARVEX_API int parse_number(const unsigned char* data, size_t len, unsigned int& value);
/// 0 when the range begins with a decimal number below 2^32, taken up to the
/// first non-digit; `used` is its digit count. -1 with both untouched when the
/// range does not begin with a digit. -1 when the number does not fit: `value`
/// then holds the digits taken before the one that would not fit, and `used`
/// is untouched.
TARVEX_API int parse_number(const unsigned char* data, size_t len, unsigned int& value,
                            size_t& used);
/// 0 when the whole range is hex digits of a number below 2^32 (any number of
/// leading zeros; an empty range gives 0); -1 with `value` untouched otherwise.
TARVEX_API int parse_hex_number(const unsigned char* data, size_t len, unsigned int& value);

#endif  // TARVEX_TEXT_SCAN_H
