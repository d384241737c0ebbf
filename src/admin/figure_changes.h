#pragma once
// What each open status page last read, so that its next refresh can carry
// only the backends whose figures changed: with 10,000 backends of which a
// few hundred carry traffic, a refresh is then a few hundred rows, not all.
//
// Each snapshot written for a page gets a number, and is kept as a digest
// of its rows: a hash of each backend's name and one of its whole row. Only
// the newest few are kept, enough for a few pages open at once; a page whose
// snapshot is gone is sent every backend again.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

class FigureDigest {
 public:
  // A backend's row as it was written for the page, hashed once.
  struct Row {
    uint64_t name;
    uint64_t figures;
    auto operator<=>(const Row&) const = default;
  };
  static Row row_of(std::string_view name, std::string_view row);

  void add(Row row) { rows_.push_back(row); }

  // Made ready for changed(); nothing is added after.
  void seal();

  // Whether `row`'s backend had another row, or none.
  bool changed(Row row) const;

 private:
  std::vector<Row> rows_;  // by name hash once sealed
};

class FigureChanges {
 public:
  // At most this many digests are kept: 16 bytes a backend each.
  static constexpr size_t kKept = 4;

  // Numbers start at random, so that a number from an earlier process
  // finds nothing here.
  FigureChanges();

  // The number of a new snapshot. Below 2^53, so a browser reads it exactly.
  uint64_t number();

  // The digest of snapshot `number`, or null when it is not kept.
  std::shared_ptr<const FigureDigest> find(uint64_t number) const;

  // Keeps `digest` as that of snapshot `number`, the oldest kept let go.
  void keep(uint64_t number, std::shared_ptr<const FigureDigest> digest);

 private:
  mutable std::mutex mutex_;
  uint64_t next_;
  std::deque<std::pair<uint64_t, std::shared_ptr<const FigureDigest>>> kept_;
};
