#pragma once
// The backends that may take a new client, chosen by connections per unit
// of weight: a backend of weight 3 is as loaded with three relays as one of
// weight 1 with one. The members of each weight are kept in load buckets of
// their own, so a choice compares one least-loaded member per weight in use
// (at most kMaxWeight of them), however many backends there are.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/load_buckets.h"

struct BackendRecord;

inline constexpr int64_t kMaxWeight = 256;

class WeightedChoice {
 public:
  // `record` joins, or leaves, under its weight and its count.
  void enter(BackendRecord& record);
  void leave(BackendRecord& record);
  // A member's count changes to `connections` (never below zero).
  void recount(BackendRecord& record, int64_t connections);

  // Of the members holding fewer than `cap` connections, one with the
  // fewest connections per unit of weight, each tied one equally likely;
  // null when there is none.
  BackendRecord* least_loaded(int64_t cap) const;

  bool empty() const { return in_use_.empty(); }

  // Gives back the room of buckets that have held many more members than
  // they do now.
  void shrink();

 private:
  std::array<LoadBuckets, kMaxWeight + 1> by_weight_;  // by weight; 0 holds none
  std::vector<int64_t> in_use_;  // the weights that have members, in no order
};
