/*
 * Groups members by weight, one LoadBuckets per weight, and in_use_ lists the weights that
 * currently have members. enter and leave add or drop a weight as its bucket fills or empties.
 * least_loaded scans only those weights, compares each bucket's lowest count as count/weight, and
 * draws uniformly among every member tied at the best load.
 */
#include "backends/weighted_choice.h"

#include <algorithm>

#include "backends/backend_record.h"
#include "backends/random_below.h"

void WeightedChoice::enter(BackendRecord& record) {
  LoadBuckets& members = by_weight_[static_cast<size_t>(record.weight)];
  if (members.empty()) in_use_.push_back(record.weight);
  members.enter(record);
}

void WeightedChoice::leave(BackendRecord& record) {
  LoadBuckets& members = by_weight_[static_cast<size_t>(record.weight)];
  members.leave(record);
  if (members.empty()) in_use_.erase(std::find(in_use_.begin(), in_use_.end(), record.weight));
}

void WeightedChoice::recount(BackendRecord& record, int64_t connections) {
  by_weight_[static_cast<size_t>(record.weight)].recount(record, connections);
}

// Loads compare as fractions, count / weight, by cross-multiplying, so
// that no rounding makes two equal loads differ.
BackendRecord* WeightedChoice::least_loaded(int64_t cap) const {
  std::array<const LoadBuckets*, kMaxWeight> tied;
  size_t tied_weights = 0;
  size_t tied_members = 0;
  int64_t best_count = 0;
  int64_t best_weight = 1;
  for (const int64_t weight : in_use_) {
    const LoadBuckets& members = by_weight_[static_cast<size_t>(weight)];
    const int64_t count = members.least_count();
    if (count >= cap) continue;
    // ahead > 0 means count/weight is below best_count/best_weight: with best 2/1 and a weight-3
    // bucket at 5, ahead is 2*3-5*1 = 1, so 5/3 wins.
    const int64_t ahead = best_count * weight - count * best_weight;
    if (tied_weights > 0 && ahead < 0) continue;
    if (tied_weights == 0 || ahead > 0) tied_weights = tied_members = 0;
    tied[tied_weights++] = &members;
    tied_members += members.tied_at_least();
    best_count = count;
    best_weight = weight;
  }
  if (tied_weights == 0) return nullptr;
  if (tied_weights == 1) return tied[0]->least_loaded();
  // Each tied backend equally likely, whatever its weight.
  size_t draw = random_below(tied_members);
  // Ends, since draw is below the sum of every tied count.
  for (size_t i = 0;; ++i) {
    if (draw < tied[i]->tied_at_least()) return tied[i]->least_loaded();
    draw -= tied[i]->tied_at_least();
  }
}

void WeightedChoice::shrink() {
  for (LoadBuckets& members : by_weight_) members.shrink();
}
