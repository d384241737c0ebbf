#pragma once
// The admin requests answered, counted by path and status, and the token
// checks by outcome, for the metrics.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct AdminRequestCount {
  std::string path;
  unsigned status;
  int64_t count;
};

enum class TokenOutcome : size_t { kRight, kWrong, kWrongDelayed };
inline constexpr size_t kTokenOutcomeCount = 3;
using TokenOutcomeCounts = std::array<int64_t, kTokenOutcomeCount>;  // by TokenOutcome

// Used on the admin service's one thread only. The callers count under a
// route's path or "other", so requests for arbitrary paths cannot grow the
// table without end.
class AdminRequestCounts {
 public:
  void count(std::string_view path, unsigned status);
  void count(TokenOutcome outcome) { ++token_outcomes_[static_cast<size_t>(outcome)]; }

  // Sorted by path, then status.
  std::vector<AdminRequestCount> all() const;
  const TokenOutcomeCounts& token_outcomes() const { return token_outcomes_; }

 private:
  std::map<std::pair<std::string, unsigned>, int64_t> counts_;
  TokenOutcomeCounts token_outcomes_{};
};
