#include "backends/load_buckets.h"

#include "backends/backend_record.h"
#include "backends/random_below.h"

void LoadBuckets::enter(BackendRecord& record) {
  const auto count = static_cast<size_t>(record.connections);
  if (count >= buckets_.size()) buckets_.resize(count + 1);
  std::vector<BackendRecord*>& bucket = buckets_[count];
  record.bucket_slot = bucket.size();
  bucket.push_back(&record);
  if (members_ == 0 || count < lowest_) lowest_ = count;
  ++members_;
}

void LoadBuckets::leave(BackendRecord& record) {
  take_out(record);
  raise_lowest_past_empty();
}

void LoadBuckets::take_out(BackendRecord& record) {
  std::vector<BackendRecord*>& bucket = buckets_[static_cast<size_t>(record.connections)];
  // The bucket's last member fills the hole.
  BackendRecord* last = bucket.back();
  bucket[record.bucket_slot] = last;
  last->bucket_slot = record.bucket_slot;
  bucket.pop_back();
  --members_;
}

void LoadBuckets::recount(BackendRecord& record, int64_t connections) {
  take_out(record);
  record.connections = connections;
  enter(record);
  raise_lowest_past_empty();
}

// Counts move by one connection at a time, so after a lease the next bucket
// up is the one that holds members; only a backend leaving the lowest bucket
// for good can make this walk further.
void LoadBuckets::raise_lowest_past_empty() {
  if (members_ == 0) return;
  while (buckets_[lowest_].empty()) ++lowest_;
}

BackendRecord* LoadBuckets::least_loaded() const {
  if (members_ == 0) return nullptr;
  const std::vector<BackendRecord*>& bucket = buckets_[lowest_];
  return bucket[random_below(bucket.size())];
}

void LoadBuckets::shrink() {
  while (!buckets_.empty() && buckets_.back().empty()) buckets_.pop_back();
  for (std::vector<BackendRecord*>& bucket : buckets_) {
    if (bucket.capacity() > 2 * bucket.size()) bucket.shrink_to_fit();
  }
  buckets_.shrink_to_fit();
}
