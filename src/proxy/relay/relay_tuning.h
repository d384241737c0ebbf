#pragma once
// The sizes and thresholds of a relay direction, shared by both engines.
#include <cstddef>

// Whole buffers received this many times in a row make a stream bulk, which
// then moves through a pipe.
inline constexpr unsigned kBulkAfter = 4;

// What one wake-up of a relay may move before the other relays of its loop
// get their turn.
inline constexpr size_t kBulkBudget = 256 * 1024;

// A wake-up of a bulk stream that brings less than this makes it messages
// again.
inline constexpr size_t kBulkAtLeast = 16 * 1024;
