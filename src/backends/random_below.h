#pragma once
#include <cstddef>
#include <random>

// A number from 0 to n - 1, each equally likely; n must not be 0. Each
// thread draws from a generator of its own.
inline size_t random_below(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}
