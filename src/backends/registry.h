#pragma once
// The backend registry: the one locked table of backends that every task
// shares, with their state, connection counts and ring order, and the lease
// through which a relay holds one connection on a backend.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "backends/backend_history.h"
#include "backends/backend_traffic.h"
#include "backends/lease_queue.h"
#include "backends/health_rule.h"

// The numbers are those the JSON document shows.
enum class BackendState : int64_t { kOnline = 0, kFailed = 1 };

class Registry;
struct BackendRecord;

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
  // The backend's address; empty for a lease that was never held.
  const std::string& address() const;
  // Where the relay on this lease counts its bytes; only for a held lease.
  BackendTraffic& traffic() const;
  void release();

 private:
  friend class Registry;
  ConnLease(Registry& registry, std::shared_ptr<BackendRecord> record)
      : registry_(&registry), record_(std::move(record)) {}

  Registry* registry_ = nullptr;
  std::shared_ptr<BackendRecord> record_;
};

// A backend noted by a recovery sweep or a health check, tied to the
// record it saw.
struct NotedBackend {
  std::string address;
  uint64_t id;
};
using FailedBackend = NotedBackend;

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
  int64_t state_since_seconds = 0;  // when it came into its state, since the epoch
  bool draining = false;
  int64_t weight = 1;
  int64_t checks_passed = 0;  // health checks, where they are on
  int64_t checks_failed = 0;
  bool slow_starting = false;  // in its slow-start window
  boost::system::error_code last_connect_error{};  // none until a connect to it failed
};

// One backend's recent past, copied out of the registry.
struct BackendPast {
  std::string address;
  BackendHistory history;
};

// Why a recovery sweep's probe of a failed backend did not connect.
struct ProbeFailure {
  FailedBackend backend;
  boost::system::error_code error;
};

// A backend as one process hands it to the next on an upgrade.
struct SavedBackend {
  std::string address;
  BackendState state;
  // The operator's controls, kept over the upgrade.
  bool draining = false;
  int64_t weight = 1;
  bool operator==(const SavedBackend&) const = default;
};

// What the operator sets of one backend; an empty member stays as it is.
struct BackendControls {
  std::optional<bool> draining{};
  std::optional<int64_t> weight{};  // 1 to kMaxWeight
};

// A cap on the connections of each backend, and the bound of the queue in
// which clients wait while every backend that may take one is at its cap.
struct ConnectionCap {
  int64_t per_backend;
  size_t queue_max;
};

struct CapFigures {
  int64_t per_backend;
  QueueFigures queue;
};

enum class LeaseOutcome { kLeased, kQueued, kNoBackendOnline, kQueueFull };

struct LeaseAttempt {
  LeaseOutcome outcome;
  ConnLease lease;  // held only for kLeased
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds every address not yet present, in list order. The empty address
  // never becomes a backend.
  void add_list(const std::vector<std::string>& addresses);
  // A new backend of weight `weight` (1 to kMaxWeight); a present one is
  // left as it is.
  void add(const std::string& address, int64_t weight = 1);
  // After many deletions the memory they freed is given back to the system.
  void remove(const std::string& address);

  // Least-connections choice among the online backends, a tie going to any
  // of the tied backends, each equally likely, drawn afresh on each call; it
  // takes the same short time however many backends there are. The lease
  // counts one connection on the chosen record until it is released; it is
  // empty when no backend is online.
  ConnLease lease_least_loaded();

  // The choice, by connections per unit of weight, among the online
  // backends that are not drained and below their cap. Where every such
  // backend is at its cap, `waiter` takes the last place in the queue, and
  // is granted its lease once a connection is free for it, unless it
  // leaves first.
  LeaseAttempt lease_or_queue(LeaseWaiter& waiter);
  // False when `waiter` was granted its lease meanwhile: it is on its way.
  bool leave_queue(LeaseWaiter& waiter, QueueExit exit);

  // Unset, a backend takes as many connections as come.
  void cap_connections(ConnectionCap cap);
  std::optional<CapFigures> cap_figures() const;

  // False when there is no such backend. A drained backend takes no new
  // client; its relays go on and stay counted, and recovery leaves the
  // drain as it is.
  bool control(const std::string& address, const BackendControls& controls);
  // Whether any backend was ever drained or given a weight other than 1.
  bool controls_used() const;

  void set_state(const std::string& address, BackendState state);

  // From now on, a backend that turns online, or is added, is kept in a
  // slow-start window this long (see slow_start.h); those online now are
  // not.
  void start_slowly(std::chrono::milliseconds window);

  // A connect to the backend failed: it is marked failed, and counted, and
  // `error` is kept as its last connect error.
  void mark_connect_failed(const std::string& address, const boost::system::error_code& error = {});

  // The JSON document of the registry, members sorted by address: a copy of
  // one moment, made under the lock and written out after it.
  std::string to_json() const;

  // Recovery: the failed backends in a fresh walk order (a copy of one
  // moment, as the document is), and afterwards the return of those whose
  // probe connected. Only a record that is still the
  // same and still failed goes online; the addresses returned are those that
  // did, in the order given.
  std::vector<FailedBackend> failed_backends() const;
  std::vector<std::string> mark_online(const std::vector<FailedBackend>& reachable);
  // Keeps each probe's error as its backend's last connect error, where the
  // record is still the one probed; a page at a time, so that the lock is
  // held briefly however many backends failed.
  void note_probe_failures(const std::vector<ProbeFailure>& failures);

  // Health checks: the online backends in a fresh walk order (a copy of
  // one moment), whether one is still the same record and online, and a
  // check's result. Only a record that is still the same counts it; the
  // turn says whether it went failed or came back online.
  std::vector<NotedBackend> online_backends() const;
  bool still_online(const NotedBackend& backend) const;
  HealthTurn note_check(const NotedBackend& backend, bool passed, const HealthRule& rule);

  size_t size() const;

  // Every backend in ring order with its state and the operator's controls,
  // and the same table again in a registry that has none yet.
  std::vector<SavedBackend> saved_backends() const;
  void restore(const std::vector<SavedBackend>& backends);

  // The figures of at most `limit` backends, sorted by address, beginning
  // after `after` (with the first backend when it is empty), so that all of
  // them are read a page at a time.
  std::vector<BackendMetrics> metrics_after(std::string_view after, size_t limit) const;

  // Notes slot `slot`'s sample in the history of at most `limit` backends
  // after `after`, in address order; the last address sampled, empty once
  // no backend was left. A sweep of every backend is a page at a time, so
  // the lock is held only briefly however many there are.
  std::string sample_history_after(std::string_view after, size_t limit, int64_t slot);
  // The histories of at most `limit` backends after `after`, as
  // metrics_after pages the figures; a backend not sampled yet has an empty
  // one.
  std::vector<BackendPast> history_after(std::string_view after, size_t limit) const;

 private:
  friend class ConnLease;
  struct State;

  void give_back(BackendRecord& record);
  // Counts a connection on `chosen`, under the lock.
  ConnLease lease_on(BackendRecord& chosen);
  // Makes `change` under the lock, then grants the leases that it made
  // room for to the first waiters, outside the lock.
  template <typename Change>
  auto change_and_serve(Change change);
  // Calls `read` with a copy of the registry's table, outside the lock.
  template <typename Read>
  auto read_copy_of_rows(Read read) const;

  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;  // guarded by mutex_
};
