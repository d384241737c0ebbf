#pragma once
// The online backends kept in buckets by their connection count, so that the
// least-loaded one is found without looking at the others: a uniformly
// random member of the lowest bucket that has any.
#include <cstddef>
#include <cstdint>
#include <vector>

struct BackendRecord;

class LoadBuckets {
 public:
  // `record` joins, or leaves, the bucket of its count.
  void enter(BackendRecord& record);
  void leave(BackendRecord& record);
  // A member's count changes to `connections` (never below zero).
  void recount(BackendRecord& record, int64_t connections);

  // A member with the fewest connections, each tied one equally likely;
  // null when there is none.
  BackendRecord* least_loaded() const;
  // Only while there is a member: the fewest connections a member has, and
  // how many members have that many.
  int64_t least_count() const { return static_cast<int64_t>(lowest_); }
  size_t tied_at_least() const { return buckets_[lowest_].size(); }
  bool empty() const { return members_ == 0; }

  // Gives back the room of buckets that have held many more members than
  // they do now.
  void shrink();

 private:
  void take_out(BackendRecord& record);  // leaves `lowest_` as it was
  void raise_lowest_past_empty();

  std::vector<std::vector<BackendRecord*>> buckets_;  // by connection count
  size_t members_ = 0;
  size_t lowest_ = 0;  // the lowest bucket with a member, while there is one
};
