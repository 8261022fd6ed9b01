// fuzz/check.h
//
// The one assertion the fuzz targets use for properties beyond "no crash":
// it stays on in every build type and aborts, which libFuzzer records as a
// crash with the failing input saved beside the run. Single-threaded use, as
// libFuzzer calls each target from one thread.
#ifndef FUZZ_CHECK_H_
#define FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

#endif  // FUZZ_CHECK_H_
