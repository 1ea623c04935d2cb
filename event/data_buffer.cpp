// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_buffer.h>

#include <new>

DataBuffer::DataBuffer() : data(nullptr), capacity(0), offset(0), length(0), tag(-1) {}

// The library is built without exceptions: a size that cannot be had leaves
// the buffer without storage rather than ending the process.
DataBuffer::DataBuffer(size_t size)
    : data(new (std::nothrow) uint8_t[size]),
      capacity(data != nullptr ? size : 0),
      offset(0),
      length(0),
      tag(-1) {}

DataBuffer::~DataBuffer() {
  delete[] data;
}

DataBuffer* alloc_data_buf(size_t size) {
  return new DataBuffer(size);
}
