// SPDX-License-Identifier: Apache-2.0
#include "event/handler_index.h"

#include <tarvex/multiplexer.h>

#include <algorithm>

namespace tarvex::internal {

namespace {
constexpr size_t kMinCells = 64;

// The position of `seq` in the sorted `seqs`, or seqs.size().
size_t position(const std::vector<uint64_t>& seqs, size_t n, uint64_t seq) {
  const uint64_t* begin = seqs.data();
  const uint64_t* it = std::lower_bound(begin, begin + n, seq);
  return it != begin + n && *it == seq ? static_cast<size_t>(it - begin) : n;
}
}  // namespace

size_t HandlerIndex::home(const FdHandler* h) const {
  // Fibonacci hashing: handlers are heap objects, so their low bits say
  // little; the multiplication spreads the high ones down.
  const uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
  return static_cast<size_t>((x * 0x9E3779B97F4A7C15ull) >> 32) & (cells_.size() - 1);
}

const HandlerIndex::Cell* HandlerIndex::lookup(const FdHandler* h) const {
  if (cells_.empty()) return nullptr;
  const size_t mask = cells_.size() - 1;
  for (size_t i = home(h);; i = (i + 1) & mask) {
    const Cell& c = cells_[i];
    if (c.key == h) return &c;
    if (c.key == nullptr) return nullptr;
  }
}

void HandlerIndex::insert(FdHandler* h, uint64_t seq) {
  if ((used_ + 1) * 2 > cells_.size()) {
    std::vector<Cell> old;
    old.swap(cells_);
    cells_.assign(std::max(kMinCells, old.size() * 2), Cell{nullptr, 0});
    used_ = 0;
    for (const Cell& c : old) {
      if (c.key != nullptr) insert(c.key, c.seq);
    }
  }
  const size_t mask = cells_.size() - 1;
  size_t i = home(h);
  while (cells_[i].key != nullptr && cells_[i].key != h) i = (i + 1) & mask;
  if (cells_[i].key == nullptr) ++used_;
  cells_[i] = Cell{h, seq};
}

void HandlerIndex::remove(const FdHandler* h) {
  if (cells_.empty()) return;
  const size_t mask = cells_.size() - 1;
  size_t hole = home(h);
  while (cells_[hole].key != h) {
    if (cells_[hole].key == nullptr) return;
    hole = (hole + 1) & mask;
  }
  cells_[hole].key = nullptr;
  --used_;
  // Backward shift: a later cell of the same run moves into the hole unless
  // its home lies cyclically in (hole, j], where it can still be found.
  for (size_t j = (hole + 1) & mask; cells_[j].key != nullptr; j = (j + 1) & mask) {
    const size_t k = home(cells_[j].key);
    const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
    if (stays) continue;
    cells_[hole] = cells_[j];
    cells_[j].key = nullptr;
    hole = j;
  }
}

bool HandlerIndex::in_step(const Multiplexer& loop) const {
  return built_ && entry_seq_.size() == loop.entries.size();
}

void HandlerIndex::rebuild(const Multiplexer& loop) {
  const size_t n = loop.entries.size();
  size_t cells = kMinCells;
  while (cells < 2 * (n + 1)) cells *= 2;
  cells_.assign(cells, Cell{nullptr, 0});
  used_ = 0;
  entry_seq_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    entry_seq_[i] = next_seq_;
    insert(loop.entries[i].handler, next_seq_++);
  }
  built_ = true;
  slots_valid_ = false;  // the slots' numbers are the old ones
}

size_t HandlerIndex::find_entry(const Multiplexer& loop, FdHandler* h) {
  const size_t n = loop.entries.size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!in_step(loop)) rebuild(loop);
    const Cell* c = lookup(h);
    if (c == nullptr) return n;
    const size_t i = position(entry_seq_, n, c->seq);
    if (i < n && loop.entries[i].handler == h) return i;
    built_ = false;  // not borne out: rebuilt, then asked again
  }
  return n;
}

size_t HandlerIndex::find_slot(const Multiplexer& loop, FdHandler* h) {
  const size_t count = loop.polling_count;
  if (!slots_valid_ || !built_ || slot_seq_.size() != count) return kUnknown;
  const Cell* c = lookup(h);
  // Not registered: the slot of a handler unregistered since the rebuild
  // holds null already.
  if (c == nullptr) return count;
  const size_t j = position(slot_seq_, count, c->seq);
  // Registered since the rebuild, or with no mask then: in no slot.
  if (j == count) return count;
  FdHandler* in_slot = loop.polling_handlers[j];
  if (in_slot == h) return j;
  if (in_slot == nullptr) return count;  // removed from its slot
  slots_valid_ = false;
  return kUnknown;
}

void HandlerIndex::appended(const Multiplexer& loop, FdHandler* h) {
  if (!built_ || entry_seq_.size() + 1 != loop.entries.size()) {
    built_ = false;
    return;
  }
  entry_seq_.push_back(next_seq_);
  insert(h, next_seq_++);
}

void HandlerIndex::erasing(const Multiplexer& loop, size_t i, FdHandler* h) {
  if (!in_step(loop) || i >= entry_seq_.size()) {
    built_ = false;
    return;
  }
  remove(h);
  entry_seq_.erase(entry_seq_.begin() + static_cast<std::ptrdiff_t>(i));
}

void HandlerIndex::arrays_rebuilt(const Multiplexer& loop) {
  slots_valid_ = false;
  if (!in_step(loop)) return;
  slot_seq_.clear();
  const size_t n = loop.entries.size();
  for (size_t i = 0; i < n; ++i) {
    if (loop.entries[i].events != 0) slot_seq_.push_back(entry_seq_[i]);
  }
  slots_valid_ = slot_seq_.size() == loop.polling_count;
}

}  // namespace tarvex::internal
