// The assertion of the fuzz targets.
//
// FUZZ_CHECK(condition) stops the run with the failed condition and its line
// on standard error when `condition` is false, so that libFuzzer records the
// input as a crash. It is active in every build type (NDEBUG does not turn it
// off).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

// A failed tosk::Result or tosk::Status carries an error text.
#define FUZZ_CHECK_ERROR_TEXT(result) FUZZ_CHECK((result) || !(result).error().What().empty())
