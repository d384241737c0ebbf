#pragma once
// The backend registry: one locked table of backends shared by every task,
// with their state, connection counts and ring order.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/conn_lease.h"

inline constexpr int64_t StateOnline = 0;
inline constexpr int64_t StateFailed = 1;

struct BackData {
  int64_t State = StateOnline;
  int64_t num_conns = 0;
  std::string NextAddress;  // ring successor
  std::string PreAddress;   // ring predecessor
  uint64_t id = 0;          // a re-added address gets a new record and id
  const std::string* address = nullptr;  // its key in Backnode
};

// A failed backend noted by a recovery sweep, tied to the record it saw.
struct FailedBackend {
  std::string address;
  uint64_t id;
};

class Backends {
 public:
  Backends() = default;
  Backends(const Backends&) = delete;
  Backends& operator=(const Backends&) = delete;

  // Adds every address not yet present, in list order. The empty address
  // never becomes a backend.
  void AddList(const std::vector<std::string>& addresses);
  void Add(const std::string& address);
  void Delete(const std::string& address);

  // Least-connections choice among the online backends, visited from a
  // random start. The returned lease counts one connection on the chosen
  // record until it is released; it is empty when no backend is online.
  ConnLease NextAddress();

  void SetState(const std::string& address, int64_t state);

  // The JSON document of the registry, members sorted by address.
  std::string GetBackendsInfo();

  // Recovery: the failed backends in a fresh walk order, and afterwards the
  // return of those whose probe connected. Only a record that is still the
  // same and still failed goes online; the addresses returned are those that
  // did, in the order given.
  std::vector<FailedBackend> FailedBackends();
  std::vector<std::string> MarkOnline(const std::vector<FailedBackend>& reachable);

  int64_t length() const;

 private:
  friend class ConnLease;
  void DecConnNums(const std::string& address, uint64_t id);

  bool add_locked(const std::string& address);  // false when skipped
  BackData* find(const std::string& address);
  BackData& at(const std::string& address) { return *find(address); }

  // Visits every record once, starting at a random place, so that ties go
  // to a different backend from call to call.
  template <typename Visit>
  void walk(Visit visit);

  mutable std::mutex mutex_;
  int64_t Length = 0;
  std::string current;
  std::string head;
  std::string tail;
  // Records sit densely in `records_`, in no particular order, so the walk
  // of every selection runs through contiguous memory; Backnode maps each
  // address to its record's place there.
  std::unordered_map<std::string, size_t> Backnode;
  std::vector<BackData> records_;
  uint64_t next_id_ = 1;
};

std::unique_ptr<Backends> NewBackends();
