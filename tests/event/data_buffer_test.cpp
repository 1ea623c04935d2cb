// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_buffer.h>

#include <cstring>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

// A copy would share the storage and free it twice.
static_assert(!std::is_copy_constructible_v<DataBuffer>, "DataBuffer must not be copyable");
static_assert(!std::is_copy_assignable_v<DataBuffer>, "DataBuffer must not be copy-assignable");

void expect_fresh(const DataBuffer& b, size_t capacity) {
  EXPECT_EQ(b.capacity, capacity);
  EXPECT_EQ(b.offset, 0u);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.tag, -1);
}

TEST(DataBufferTest, AllocAndByValue_StartEmptyWithTagMinusOneAndUsableStorage) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::unique_ptr<DataBuffer> heap(alloc_data_buf(size));
    ASSERT_NE(heap, nullptr);
    expect_fresh(*heap, size);
    DataBuffer held(size);
    expect_fresh(held, size);
    if (size > 0) {
      ASSERT_NE(heap->data, nullptr);
      ASSERT_NE(held.data, nullptr);
      EXPECT_NE(heap->data, held.data);
      // The whole storage is writable (the sanitizers check the bounds).
      memset(heap->data, 0xA5, size);
      memset(held.data, 0x5A, size);
      EXPECT_EQ(heap->data[size - 1], 0xA5);
    }
  }  // deleting frees the storage, zero-size storage included
}

TEST(DataBufferTest, DefaultBuffer_HasNoStorageAndTheSameFreshFields) {
  DataBuffer empty;
  EXPECT_EQ(empty.data, nullptr);
  expect_fresh(empty, 0);
}

}  // namespace
