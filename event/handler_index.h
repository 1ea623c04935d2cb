// SPDX-License-Identifier: Apache-2.0
// Where a handler stands in a loop's tables, without searching them.
//
// A loop's registrations (`entries`, in registration order) and its polling
// slots (the registrations with a mask, in the same order) are searched by
// handler at every register, unregister and mask change. For a loop of
// thousands of handlers that search is most of what a registration costs, so
// the loops that keep a wait part (those big enough to consider epoll, or
// told how to wait) keep this index beside it:
//
//   - each registration gets a sequence number, increasing in registration
//     order, and a table maps the handler to its number;
//   - the numbers of the entries are kept in a vector beside `entries`, and
//     those of the slots beside the polling arrays (made at each rebuild).
//
// Both vectors are sorted, since both tables are in registration order, so a
// handler's place is a hash lookup and a binary search. Only the loop's own
// calls change its tables, and each tells the index. An index found out of
// step with the tables all the same (their sizes differ, or a place found is
// not borne out by them) is rebuilt from them; until the next rebuild of the
// polling arrays, slots are then searched the old way.
#ifndef TARVEX_EVENT_HANDLER_INDEX_H
#define TARVEX_EVENT_HANDLER_INDEX_H

#include <cstddef>
#include <cstdint>
#include <vector>

class FdHandler;
class Multiplexer;

namespace tarvex::internal {

class HandlerIndex {
 public:
  HandlerIndex() = default;
  HandlerIndex(const HandlerIndex&) = delete;
  HandlerIndex& operator=(const HandlerIndex&) = delete;

  // The index of `h` in loop.entries, or entries.size().
  size_t find_entry(const Multiplexer& loop, FdHandler* h);
  // The slot of `h` in the polling arrays, or polling_count (a slot whose
  // handler was removed holds null and is not found); kUnknown when the
  // index cannot tell: the caller searches.
  static constexpr size_t kUnknown = static_cast<size_t>(-1);
  size_t find_slot(const Multiplexer& loop, FdHandler* h);

  // `h` was appended to loop.entries.
  void appended(const Multiplexer& loop, FdHandler* h);
  // The entry at `i` (handler `h`) is about to be erased from loop.entries.
  void erasing(const Multiplexer& loop, size_t i, FdHandler* h);
  // The polling arrays were rebuilt from loop.entries.
  void arrays_rebuilt(const Multiplexer& loop);

 private:
  struct Cell {
    FdHandler* key;  // null: empty
    uint64_t seq;
  };

  bool in_step(const Multiplexer& loop) const;
  void rebuild(const Multiplexer& loop);
  const Cell* lookup(const FdHandler* h) const;
  void insert(FdHandler* h, uint64_t seq);
  void remove(const FdHandler* h);
  size_t home(const FdHandler* h) const;

  std::vector<Cell> cells_;  // open addressing, linear probing; size a power of 2
  size_t used_ = 0;
  std::vector<uint64_t> entry_seq_;  // beside loop.entries
  std::vector<uint64_t> slot_seq_;   // beside the polling arrays
  bool built_ = false;               // the table and entry_seq_ match loop.entries
  bool slots_valid_ = false;         // slot_seq_ matches the arrays as last rebuilt
  uint64_t next_seq_ = 1;
};

}  // namespace tarvex::internal

#endif  // TARVEX_EVENT_HANDLER_INDEX_H
