// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_buffer.h>

DataBuffer::DataBuffer() : data(nullptr), capacity(0), offset(0), length(0), tag(-1) {}

DataBuffer::DataBuffer(size_t size)
    : data(new uint8_t[size]), capacity(size), offset(0), length(0), tag(-1) {}

DataBuffer::~DataBuffer() {
  delete[] data;
}

DataBuffer* alloc_data_buf(size_t size) {
  return new DataBuffer(size);
}
