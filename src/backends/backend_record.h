#pragma once
// One backend as the registry keeps it. The registry owns the record; a lease
// shares it, so that a relay outliving the backend's deletion still finds
// the record to count its bytes on and to give its connection back to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "backends/backend_history.h"
#include "backends/backend_traffic.h"

inline constexpr size_t kNotSlowStarting = SIZE_MAX;

struct BackendRecord : std::enable_shared_from_this<BackendRecord> {
  BackendRecord(std::string address, uint64_t id) : address(std::move(address)), id(id) {}

  // Never changed, so a lease reads it without the registry lock.
  const std::string address;
  const uint64_t id;  // a re-added address gets a new record and id

  // The rest is guarded by the registry lock.
  bool present = true;  // false once deleted: a lease then gives nothing back
  int64_t connections = 0;
  size_t place = 0;      // its row in the registry's table
  size_t bucket_slot = 0;  // its place in its load bucket, while online
  int64_t connections_total = 0;
  int64_t connect_failures = 0;  // the connects that marked it failed
  int64_t recoveries = 0;
  int64_t state_since = 0;  // when it came into its state, in seconds since the epoch
  // The operator's controls: a drained backend takes no new client; the
  // weight is its share of the clients, 1 to kMaxWeight.
  bool draining = false;
  int64_t weight = 1;
  int64_t checks_passed = 0;
  int64_t checks_failed = 0;
  int32_t check_streak = 0;  // as note_check keeps it
  // While in its slow-start window: its place among those in it, and when
  // it entered.
  size_t slow_start_slot = kNotSlowStarting;
  std::chrono::steady_clock::time_point slow_start_since;
  // The last connect to it that failed, a client's or a probe's: a code and
  // its category, put in words only when shown.
  boost::system::error_code last_connect_error;
  // Made with the record, so that a backend's memory is all taken when it
  // is added, and gone with it.
  BackendHistory history;

  BackendTraffic traffic;  // counted without the lock
};
