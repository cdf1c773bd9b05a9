// Checks inside fuzz targets. A failed check aborts, so libFuzzer keeps the
// input as a crash and the corpus replay under CTest fails on it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);    \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
