// SPDX-License-Identifier: Apache-2.0
// Makes one system call of the library fail (or behave differently) for the
// lifetime of the object, then puts the real one back:
//
//   ScopedCall fail(&tarvex::sys::Calls::socketpair,
//                   +[](int, int, int, int*) { errno = EMFILE; return -1; });
//
// Change entries only while no other thread runs library code.
#ifndef TARVEX_TESTS_SYS_FAULT_H
#define TARVEX_TESTS_SYS_FAULT_H

#include "internal/sys_calls.h"

namespace tarvex::test {

template <typename F>
class ScopedCall {
 public:
  ScopedCall(F sys::Calls::*entry, F replacement) : entry_(entry), saved_(sys::calls.*entry) {
    sys::calls.*entry_ = replacement;
  }
  ~ScopedCall() { sys::calls.*entry_ = saved_; }
  ScopedCall(const ScopedCall&) = delete;
  ScopedCall& operator=(const ScopedCall&) = delete;

 private:
  F sys::Calls::*entry_;
  F saved_;
};

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SYS_FAULT_H
