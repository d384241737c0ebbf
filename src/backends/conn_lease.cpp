/*
 * Moves and releases leases. A move takes the source's registry pointer and leaves it null, so the
 * connection goes back through DecConnNums only once.
 */
#include "backends/conn_lease.h"

#include "backends/backends.h"

ConnLease::ConnLease(ConnLease&& other) noexcept
    : backends_(std::exchange(other.backends_, nullptr)),
      address_(std::move(other.address_)),
      id_(other.id_) {}

ConnLease& ConnLease::operator=(ConnLease&& other) noexcept {
  if (this != &other) {
    // Gives back any connection this lease held before it takes the other's.
    release();
    backends_ = std::exchange(other.backends_, nullptr);
    address_ = std::move(other.address_);
    id_ = other.id_;
  }
  return *this;
}

void ConnLease::release() {
  if (Backends* backends = std::exchange(backends_, nullptr)) backends->DecConnNums(address_, id_);
}
