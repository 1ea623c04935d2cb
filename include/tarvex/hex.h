// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_HEX_H
#define TARVEX_HEX_H

#include <cstddef>

#include "tarvex_export.h"

/// Writes the 2 * len uppercase hex characters of `data` to `out`, high nibble
/// first, and nothing after them (no NUL). Returns `out`.
TARVEX_API unsigned char* data2HexString(unsigned char* out, const unsigned char* data, size_t len);
/// Converts `len` hex characters to len / 2 bytes in `out`: 0, or -1 for a null
/// pointer, an invalid digit or an odd length. After -1, `out` holds the bytes
/// of the pairs before the failing one, and for a pair whose second digit is
/// bad or missing, its first digit as the high nibble.
TARVEX_API int HexToBin(const char* hex, int len, char* out);

#endif  // TARVEX_HEX_H
