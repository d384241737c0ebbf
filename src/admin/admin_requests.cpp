/*
 * Counts are kept in a map ordered by path, then status, so all() comes out already sorted with no
 * separate sort.
 */
#include "admin/admin_requests.h"

void AdminRequestCounts::count(std::string_view path, unsigned status) {
  ++counts_[{std::string(path), status}];
}

std::vector<AdminRequestCount> AdminRequestCounts::all() const {
  std::vector<AdminRequestCount> all;
  all.reserve(counts_.size());
  for (const auto& [key, count] : counts_) all.push_back({key.first, key.second, count});
  return all;
}
