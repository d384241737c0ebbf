#pragma once
// A backend connect that goes on after its client left, so that its outcome
// still tells whether the backend answers (a connect that fails marks it
// failed) and least-connections still counts it while it hangs. Each holds a
// descriptor, so the process keeps only a bounded number of them: a crowd of
// impatient clients can never use up the descriptors that others need.
#include <cstddef>
#include <optional>
#include <utility>

class OrphanedConnect {
 public:
  // A place for one more, or none once the bound is reached (a sixteenth of
  // the open-files limit, at least 16).
  static std::optional<OrphanedConnect> take();
  // How many are held now, across the process.
  static size_t held();

  OrphanedConnect(OrphanedConnect&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  OrphanedConnect& operator=(OrphanedConnect&& other) noexcept;
  ~OrphanedConnect() { release(); }

 private:
  OrphanedConnect() = default;
  void release();

  bool held_ = true;
};
