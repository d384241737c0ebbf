#pragma once
// The backend registry: the one locked table of backends that every task
// shares, with their state, connection counts and ring order, and the lease
// through which a relay holds one connection on a backend.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/sharded_counters.h"

// The numbers are those the JSON document shows.
enum class BackendState : int64_t { kOnline = 0, kFailed = 1 };

// The bytes relays carry to and from one backend record, counted by every
// event loop on a shard of its own. Relays still open to a deleted backend
// keep theirs until they end; a backend added again starts from zero.
enum TrafficDirection : size_t { kToBackend, kToClient };
using BackendTraffic = ShardedCounters<2>;

class Registry;

// One connection counted on one backend record, given back exactly once: by
// release() or by the destructor. A lease outliving its record (the backend
// was deleted, perhaps added again) gives nothing back.
class ConnLease {
 public:
  ConnLease() = default;
  ConnLease(ConnLease&& other) noexcept;
  ConnLease& operator=(ConnLease&& other) noexcept;
  ~ConnLease() { release(); }

  explicit operator bool() const { return registry_ != nullptr; }
  const std::string& address() const { return address_; }
  // Where the relay on this lease counts its bytes; only for a held lease.
  BackendTraffic& traffic() const { return *traffic_; }
  void release();

 private:
  friend class Registry;
  ConnLease(Registry& registry, std::string address, uint64_t id,
            std::shared_ptr<BackendTraffic> traffic)
      : registry_(&registry), address_(std::move(address)), id_(id), traffic_(std::move(traffic)) {}

  Registry* registry_ = nullptr;
  std::string address_;
  uint64_t id_ = 0;
  std::shared_ptr<BackendTraffic> traffic_;
};

// A failed backend noted by a recovery sweep, tied to the record it saw.
struct FailedBackend {
  std::string address;
  uint64_t id;
};

// One backend's figures at one moment, for the metrics.
struct BackendMetrics {
  std::string address;
  BackendState state;
  int64_t open_connections;
  int64_t connections_total;
  int64_t connect_failures;  // the connects that marked it failed
  int64_t recoveries;
  int64_t bytes_to_backend;
  int64_t bytes_to_client;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds every address not yet present, in list order. The empty address
  // never becomes a backend.
  void add_list(const std::vector<std::string>& addresses);
  void add(const std::string& address);
  void remove(const std::string& address);

  // Least-connections choice among the online backends, visited from a
  // random start. The lease counts one connection on the chosen record until
  // it is released; it is empty when no backend is online.
  ConnLease lease_least_loaded();

  void set_state(const std::string& address, BackendState state);

  // A connect to the backend failed: it is marked failed, and counted.
  void mark_connect_failed(const std::string& address);

  // The JSON document of the registry, members sorted by address.
  std::string to_json() const;

  // Recovery: the failed backends in a fresh walk order, and afterwards the
  // return of those whose probe connected. Only a record that is still the
  // same and still failed goes online; the addresses returned are those that
  // did, in the order given.
  std::vector<FailedBackend> failed_backends() const;
  std::vector<std::string> mark_online(const std::vector<FailedBackend>& reachable);

  size_t size() const;

  // Every backend's figures, sorted by address.
  std::vector<BackendMetrics> metrics() const;

 private:
  friend class ConnLease;

  // What the least-connections choice reads of a backend, kept apart from
  // the rest of its record so that the choice walks a small, dense table.
  struct Load {
    BackendState state = BackendState::kOnline;
    int64_t connections = 0;
  };
  // A backend's place in the choice: its connections when online; above any
  // count when not.
  static constexpr int64_t kNotChosen = INT64_MAX;
  static int64_t rank(const Load& load) {
    return load.state == BackendState::kOnline ? load.connections : kNotChosen;
  }
  size_t least_loaded_from(size_t start) const;

  struct Record {
    std::string next_address;      // ring successor
    std::string previous_address;  // ring predecessor
    uint64_t id = 0;               // a re-added address gets a new record and id
    const std::string* address = nullptr;  // its key in places_
    int64_t connections_total = 0;
    int64_t connect_failures = 0;
    int64_t recoveries = 0;
    std::shared_ptr<BackendTraffic> traffic = std::make_shared<BackendTraffic>();
  };

  void give_back(const std::string& address, uint64_t id);

  bool add_locked(const std::string& address);  // false when skipped
  // The place of `address` in records_ and loads_, or npos when absent.
  size_t place_of(const std::string& address) const;
  Record& at(const std::string& address) { return records_[place_of(address)]; }

  // Visits every place once, starting at a random one, so that ties go to a
  // different backend from call to call.
  template <typename Visit>
  void walk(Visit visit) const;

  mutable std::mutex mutex_;
  std::string head_;
  std::string tail_;
  // Records and their loads sit densely at the same places of `records_` and
  // `loads_`, in no particular order, so the walk of every selection runs
  // through contiguous memory; `places_` maps each address to its place.
  std::unordered_map<std::string, size_t> places_;
  std::vector<Record> records_;
  std::vector<Load> loads_;
  uint64_t next_id_ = 1;
};
