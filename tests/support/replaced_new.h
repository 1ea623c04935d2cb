// SPDX-License-Identifier: Apache-2.0
// The global operator new and delete of one test program, replaced by an
// allocation policy of the program's own: to count blocks, or to make the
// library's allocations fail. Include this header in exactly one source of
// the program (a replacement may not be inline) and define the two hooks.
#ifndef TARVEX_TEST_REPLACED_NEW_H
#define TARVEX_TEST_REPLACED_NEW_H

#include <cstddef>
#include <new>

namespace tarvex::test {

// A block of at least `n` bytes, or null to refuse it: the throwing forms of
// operator new then throw std::bad_alloc, the nothrow forms return null.
// `nothrow` says which form asks. Not inlined: an optimiser that sees
// std::malloc and std::free behind operator new and delete reports every
// delete as a mismatch (-Wmismatched-new-delete).
__attribute__((noinline)) void* allocate_block(size_t n, bool nothrow);
// Gives back a block that allocate_block handed out (never null).
__attribute__((noinline)) void release_block(void* p);

}  // namespace tarvex::test

void* operator new(size_t n) {
  void* p = tarvex::test::allocate_block(n, false);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = tarvex::test::allocate_block(n, false);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return tarvex::test::allocate_block(n, true);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return tarvex::test::allocate_block(n, true);
}
void operator delete(void* p) noexcept {
  if (p != nullptr) tarvex::test::release_block(p);
}
void operator delete[](void* p) noexcept {
  if (p != nullptr) tarvex::test::release_block(p);
}
void operator delete(void* p, size_t) noexcept {
  if (p != nullptr) tarvex::test::release_block(p);
}
void operator delete[](void* p, size_t) noexcept {
  if (p != nullptr) tarvex::test::release_block(p);
}

#endif  // TARVEX_TEST_REPLACED_NEW_H
