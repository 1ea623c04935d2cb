// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_DATA_BUFFER_H
#define TARVEX_DATA_BUFFER_H

#include <cstddef>
#include <cstdint>

#include "tarvex_export.h"

/// A fixed-size heap byte buffer with a window of unread bytes.
///
/// The unread bytes are data[offset] .. data[offset + length); the room behind
/// them, capacity - offset - length bytes, is where the next read appends.
/// The storage is allocated once and never grows. A buffer cannot be copied:
/// a copy would share and free the storage twice.
struct TARVEX_API DataBuffer {
  uint8_t* data;    // read-only (not its bytes): storage, allocated with new[]; owned
  size_t capacity;  // read-only: size of the storage in bytes, fixed for the buffer's life
  size_t offset;    // public: index of the first unread byte
  size_t length;    // public: number of unread bytes starting at offset
  int32_t tag;      // public: -1 when made; the library never reads it again

  /// An empty buffer without storage (capacity 0, data null, tag -1).
  DataBuffer();
  /// A buffer with `capacity` bytes of uninitialised storage, empty, tag -1.
  /// When that much cannot be allocated: no storage (data null, capacity 0).
  explicit DataBuffer(size_t capacity);
  /// Frees the storage when there is any.
  ~DataBuffer();

  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;
};

/// Allocates a buffer on the heap with `size` bytes of storage. The caller owns
/// the result and releases it with delete, which frees the storage too. When
/// the storage cannot be allocated the buffer has none (data null, capacity 0).
TARVEX_API DataBuffer* alloc_data_buf(size_t size);

#endif  // TARVEX_DATA_BUFFER_H
