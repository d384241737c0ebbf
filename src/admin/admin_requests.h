#pragma once
// The admin requests answered, counted by path and status, for the metrics.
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

// Used on the admin service's one thread only. The callers count under a
// route's path or "other", so requests for arbitrary paths cannot grow the
// table without end.
class AdminRequestCounts {
 public:
  void count(std::string_view path, unsigned status);

  // Sorted by path, then status.
  std::vector<AdminRequestCount> all() const;

 private:
  std::map<std::pair<std::string, unsigned>, int64_t> counts_;
};
