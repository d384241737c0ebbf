#pragma once
// Checks of the program's own invariants, on in debug and sanitizer builds
// (MELZO_CHECKS), where a broken one ends the process at once with the
// reason rather than corrupting data later; off in release builds.
#include <cstdio>
#include <cstdlib>

#ifdef MELZO_CHECKS
#define MELZO_CHECK(condition, what)                                         \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                          \
    }                                                                        \
  } while (false)
#else
#define MELZO_CHECK(condition, what) \
  do {                               \
  } while (false)
#endif
