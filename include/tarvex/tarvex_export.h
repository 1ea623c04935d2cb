// SPDX-License-Identifier: Apache-2.0
// Marks the library's public classes and functions. The library is built with
// hidden visibility, so everything not marked stays internal to libtarvex.so.
#ifndef TARVEX_EXPORT_H
#define TARVEX_EXPORT_H

#define TARVEX_API __attribute__((visibility("default")))

#endif  // TARVEX_EXPORT_H
