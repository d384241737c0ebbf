#pragma once
// The upgrades this process and those before it have seen, for the
// metrics; shown only where upgrades are turned on.
#include <atomic>
#include <cstdint>

struct HandoverCounts {
  std::atomic<bool> enabled{false};
  std::atomic<int64_t> succeeded{0};
  std::atomic<int64_t> failed{0};
};

HandoverCounts& handover_counts();
