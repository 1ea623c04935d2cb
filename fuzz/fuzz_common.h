// SPDX-License-Identifier: Apache-2.0
// What every fuzz target uses to report a difference from its reference
// model: a line starting "model mismatch:" on stderr (fuzz/run.sh looks for
// it) and an abort, so libFuzzer keeps the input that did it.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fail(const char* what) {
  fprintf(stderr, "model mismatch: %s\n", what);
  abort();
}

#define CHECK(cond)           \
  do {                        \
    if (!(cond)) fail(#cond); \
  } while (0)
