// SPDX-License-Identifier: Apache-2.0
// Where the bytes of a read begin, told by DataProcessHandler::process to the
// process_data it calls: a subclass that keeps an unfinished piece of input
// between reads (MessageLineHandler) then looks at the new bytes only, and a
// long line that arrives in many reads costs time in proportion to its length.
#ifndef TARVEX_HANDLERS_FRESH_INPUT_H
#define TARVEX_HANDLERS_FRESH_INPUT_H

#include <tarvex/data_buffer.h>

#include <cstddef>

#include "internal/call_stack.h"

namespace tarvex::internal {

// Made only for a read behind unread bytes, for the time process_data runs.
struct FreshInput {
  const DataBuffer* buffer;  // the buffer the read went into
  size_t begin;              // index in buffer->data of the first byte it brought
};

using FreshInputs = CallStack<FreshInput>;

}  // namespace tarvex::internal

#endif  // TARVEX_HANDLERS_FRESH_INPUT_H
