/*
 * Each backend's name and row are hashed into a digest, which is sorted for binary search. The
 * newest few digests are kept by snapshot number behind a mutex, and the oldest is dropped first.
 */
#include "admin/figure_changes.h"

#include <algorithm>
#include <functional>
#include <random>

FigureDigest::Row FigureDigest::row_of(std::string_view name, std::string_view row) {
  const std::hash<std::string_view> hash;
  return {hash(name), hash(row)};
}

void FigureDigest::seal() {
  std::sort(rows_.begin(), rows_.end());
  rows_.shrink_to_fit();
}

bool FigureDigest::changed(Row wanted) const {
  auto found = std::lower_bound(rows_.begin(), rows_.end(), wanted,
                                [](const Row& a, const Row& b) { return a.name < b.name; });
  // A name that is not found, or is found with another row hash, counts as changed, so a backend
  // that is new since the snapshot is sent.
  return found == rows_.end() || found->name != wanted.name || found->figures != wanted.figures;
}

FigureChanges::FigureChanges() {
  // With 2^52 as the highest start, about 2^52 numbers remain before 2^53 is reached.
  constexpr uint64_t kRandomBelow = uint64_t{1} << 52;
  std::random_device seed;
  next_ = std::uniform_int_distribution<uint64_t>(1, kRandomBelow)(seed);
}

uint64_t FigureChanges::number() {
  std::lock_guard lock(mutex_);
  return next_++;
}

std::shared_ptr<const FigureDigest> FigureChanges::find(uint64_t number) const {
  std::lock_guard lock(mutex_);
  for (const auto& [kept_number, digest] : kept_) {
    if (kept_number == number) return digest;
  }
  return nullptr;
}

void FigureChanges::keep(uint64_t number, std::shared_ptr<const FigureDigest> digest) {
  std::lock_guard lock(mutex_);
  kept_.emplace_back(number, std::move(digest));
  if (kept_.size() > kKept) kept_.pop_front();
}
