#pragma once
#include <cstdint>
#include <string>

class Backends;

// One connection counted on one backend record, given back exactly once:
// by release() or by the destructor. A lease outliving its record (the
// backend was deleted, perhaps added again) gives nothing back.
class ConnLease {
 public:
  ConnLease() = default;
  ConnLease(ConnLease&& other) noexcept;
  ConnLease& operator=(ConnLease&& other) noexcept;
  ~ConnLease() { release(); }

  explicit operator bool() const { return backends_ != nullptr; }
  const std::string& address() const { return address_; }
  void release();

 private:
  friend class Backends;
  ConnLease(Backends& backends, std::string address, uint64_t id)
      : backends_(&backends), address_(std::move(address)), id_(id) {}

  Backends* backends_ = nullptr;
  std::string address_;
  uint64_t id_ = 0;
};
