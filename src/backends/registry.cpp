#include "backends/registry.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

#include "backends/backend_record.h"
#include "backends/random_below.h"
#include "backends/weighted_choice.h"
#include "backends/slow_start.h"
#include "common/free_memory.h"
#include "common/json_escape.h"

namespace {

constexpr size_t kNoRow = SIZE_MAX;

// Memory is given back once at least this many backends have gone since it
// last was, and at least as many as are left.
constexpr size_t kRemovalsBeforeTrim = 1024;

// Rows a copy of the table has room for beyond those there were a moment
// before, for backends added meanwhile.
constexpr size_t kRowsToSpare = 256;

// A backend as the JSON document shows it, kept densely apart from its
// record so that a copy of the whole table is one quick copy of memory.
struct Row {
  BackendRecord* record;
  BackendState state;
  size_t next;      // the ring successor's row
  size_t previous;  // the ring predecessor's row
};

}  // namespace

struct Registry::State {
  // The owners of the records, by address in byte order.
  std::map<std::string_view, std::shared_ptr<BackendRecord>, std::less<>> records;
  // One row per record, in no particular order; each record knows its row.
  std::vector<Row> rows;
  size_t head = kNoRow;
  size_t tail = kNoRow;
  // The backends that may take a new client: online and not drained.
  WeightedChoice online;
  int64_t cap = INT64_MAX;  // connections per backend
  bool capped = false;
  LeaseQueue queue;
  std::optional<SlowStart> slow_start;  // with MELZO_SLOW_START
  uint64_t next_id = 1;
  bool controls_used = false;
  // Copies of `rows` being written out name records by pointer, so the
  // records deleted meanwhile are kept until the last copy is done.
  size_t copies_out = 0;
  std::vector<std::shared_ptr<BackendRecord>> kept_for_copies;
  size_t removed_since_trim = 0;

  BackendRecord* find(std::string_view address) {
    auto it = records.find(address);
    return it == records.end() ? nullptr : it->second.get();
  }

  BackendState state_of(const BackendRecord& record) const { return rows[record.place].state; }

  bool chooseable(const BackendRecord& record) const {
    return state_of(record) == BackendState::kOnline && !record.draining;
  }

  // Makes `change` to `record`, which may take it into the choice or out.
  template <typename Change>
  void update(BackendRecord& record, Change change) {
    const bool was_chooseable = chooseable(record);
    const bool was_slow = slow_start && slow_start->holds(record);
    const SlowStartClock::time_point since = record.slow_start_since;
    if (was_chooseable) leave_choice(record);
    change();
    if (!chooseable(record)) return;
    // A weight changed keeps the backend where it was; one that turns
    // chooseable starts its window.
    if (!was_chooseable) {
      join_choice(record);
    } else if (was_slow) {
      slow_start->enter(record, since);
    } else {
      online.enter(record);
    }
  }

  void set_state(BackendRecord& record, BackendState state) {
    if (state_of(record) != state) record.state_since = std::time(nullptr);
    update(record, [&] { rows[record.place].state = state; });
  }

  // The backends that may take a new client are in the weighted choice, or
  // in their slow-start window, apart.
  void join_choice(BackendRecord& record) {
    if (slow_start) {
      slow_start->enter(record, SlowStartClock::now());
    } else {
      online.enter(record);
    }
  }
  void leave_choice(BackendRecord& record) {
    if (slow_start && slow_start->holds(record)) {
      slow_start->leave(record);
    } else {
      online.leave(record);
    }
  }
  void recount(BackendRecord& record, int64_t connections) {
    if (slow_start && slow_start->holds(record)) {
      record.connections = connections;
    } else {
      online.recount(record, connections);
    }
  }
  bool none_chooseable() const { return online.empty() && !(slow_start && slow_start->size() > 0); }
  BackendRecord* choose() {
    // Without a backend in its window, a lease reads no clock and draws nothing.
    if (!slow_start || slow_start->size() == 0) return online.least_loaded(cap);
    const auto now = SlowStartClock::now();
    while (BackendRecord* ended = slow_start->take_ended(now)) online.enter(*ended);
    constexpr size_t kDraws = size_t{1} << 24;
    const double draw = static_cast<double>(random_below(kDraws)) / kDraws;
    BackendRecord* others = online.least_loaded(cap);
    BackendRecord* chosen = slow_start->choose(others, now, random_below(SIZE_MAX), draw);
    return chosen && chosen->connections < cap ? chosen : others;
  }

  // Calls `visit` with each of at most `limit` records after `after`, in
  // address order (from the first when `after` is empty).
  template <typename Visit>
  void each_after(std::string_view after, size_t limit, Visit visit) const {
    auto it = after.empty() ? records.begin() : records.upper_bound(after);
    for (size_t n = 0; it != records.end() && n < limit; ++it, ++n) visit(*it->second);
  }

  bool add(const std::string& address, int64_t weight = 1);
  std::shared_ptr<BackendRecord> remove(std::string_view address);
  void unlink(size_t row);
  void move_row(size_t from, size_t to);
  bool time_to_trim();
};

bool Registry::State::add(const std::string& address, int64_t weight) {
  if (address.empty() || records.contains(address)) return false;
  auto record = std::make_shared<BackendRecord>(address, next_id++);
  record->weight = weight;
  const size_t row = rows.size();
  Row linked{record.get(), BackendState::kOnline, row, row};
  if (head == kNoRow) {
    head = tail = row;
  } else {
    linked.previous = tail;
    linked.next = head;
    rows[tail].next = row;
    rows[head].previous = row;
    tail = row;
  }
  record->place = row;
  record->state_since = std::time(nullptr);
  rows.push_back(linked);
  join_choice(*record);
  const std::string_view key = record->address;
  records.emplace(key, std::move(record));
  return true;
}

std::shared_ptr<BackendRecord> Registry::State::remove(std::string_view address) {
  auto it = records.find(address);
  if (it == records.end()) return nullptr;
  std::shared_ptr<BackendRecord> gone = std::move(it->second);
  records.erase(it);
  gone->present = false;
  if (chooseable(*gone)) leave_choice(*gone);
  unlink(gone->place);
  // The last row fills the hole, keeping the table dense.
  const size_t last = rows.size() - 1;
  if (gone->place != last) move_row(last, gone->place);
  rows.pop_back();
  if (copies_out > 0) kept_for_copies.push_back(gone);
  return gone;
}

void Registry::State::unlink(size_t row) {
  if (rows.size() == 1) {
    head = tail = kNoRow;
    return;
  }
  const Row& gone = rows[row];
  rows[gone.previous].next = gone.next;
  rows[gone.next].previous = gone.previous;
  if (tail == row) tail = gone.previous;
  if (head == row) head = gone.next;
}

// No link names `to` any more; those that named `from` come to name `to`.
void Registry::State::move_row(size_t from, size_t to) {
  Row& moved = rows[to] = rows[from];
  if (moved.next == from) {
    moved.next = moved.previous = to;  // it is alone in the ring
  } else {
    rows[moved.next].previous = to;
    rows[moved.previous].next = to;
  }
  if (head == from) head = to;
  if (tail == from) tail = to;
  moved.record->place = to;
}

bool Registry::State::time_to_trim() {
  ++removed_since_trim;
  if (removed_since_trim < kRemovalsBeforeTrim || removed_since_trim < rows.size()) return false;
  removed_since_trim = 0;
  if (rows.capacity() > 2 * rows.size()) rows.shrink_to_fit();
  online.shrink();
  return true;
}

ConnLease::ConnLease(ConnLease&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), record_(std::move(other.record_)) {}

ConnLease& ConnLease::operator=(ConnLease&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    record_ = std::move(other.record_);
  }
  return *this;
}

const std::string& ConnLease::address() const {
  static const std::string kNone;
  return record_ ? record_->address : kNone;
}

BackendTraffic& ConnLease::traffic() const { return record_->traffic; }

void ConnLease::release() {
  if (Registry* registry = std::exchange(registry_, nullptr)) registry->give_back(*record_);
}

Registry::Registry() : state_(std::make_unique<State>()) {}
Registry::~Registry() = default;

// Room is made for waiters only by a connection given back or a backend
// that comes to take clients, so the queue is looked at only then, and is
// empty unless every backend that may take a client is at its cap.
template <typename Change>
auto Registry::change_and_serve(Change change) {
  std::vector<std::pair<LeaseWaiter*, ConnLease>> grants;
  auto result = [&] {
    std::lock_guard lock(mutex_);
    auto changed = change();
    while (!state_->queue.empty()) {
      BackendRecord* chosen = state_->choose();
      if (chosen == nullptr) break;
      LeaseWaiter* waiter = state_->queue.serve_first(LeaseQueue::Clock::now());
      grants.emplace_back(waiter, lease_on(*chosen));
    }
    return changed;
  }();
  for (auto& [waiter, lease] : grants) waiter->granted(std::move(lease));
  return result;
}

void Registry::add_list(const std::vector<std::string>& addresses) {
  change_and_serve([&] {
    for (const std::string& address : addresses) state_->add(address);
    return true;
  });
}

void Registry::add(const std::string& address, int64_t weight) {
  change_and_serve([&] {
    const bool added = state_->add(address, weight);
    if (added && weight != 1) state_->controls_used = true;
    return added;
  });
}

void Registry::remove(const std::string& address) {
  std::shared_ptr<BackendRecord> gone;
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    gone = state_->remove(address);
    trim = gone && state_->time_to_trim();
  }
  // Freed, and memory given back, without holding up the relays.
  gone.reset();
  if (trim) return_free_memory();
}

ConnLease Registry::lease_on(BackendRecord& chosen) {
  state_->recount(chosen, chosen.connections + 1);
  ++chosen.connections_total;
  return ConnLease(*this, chosen.shared_from_this());
}

ConnLease Registry::lease_least_loaded() {
  std::lock_guard lock(mutex_);
  BackendRecord* chosen = state_->choose();
  return chosen ? lease_on(*chosen) : ConnLease();
}

LeaseAttempt Registry::lease_or_queue(LeaseWaiter& waiter) {
  std::lock_guard lock(mutex_);
  if (BackendRecord* chosen = state_->choose())
    return {LeaseOutcome::kLeased, lease_on(*chosen)};
  if (state_->none_chooseable()) return {LeaseOutcome::kNoBackendOnline, {}};
  if (!state_->queue.join(waiter, LeaseQueue::Clock::now())) return {LeaseOutcome::kQueueFull, {}};
  return {LeaseOutcome::kQueued, {}};
}

bool Registry::leave_queue(LeaseWaiter& waiter, QueueExit exit) {
  std::lock_guard lock(mutex_);
  return state_->queue.leave(waiter, exit);
}

void Registry::cap_connections(ConnectionCap cap) {
  std::lock_guard lock(mutex_);
  state_->cap = cap.per_backend;
  state_->capped = true;
  state_->queue.set_bound(cap.queue_max);
}

std::optional<CapFigures> Registry::cap_figures() const {
  std::lock_guard lock(mutex_);
  if (!state_->capped) return std::nullopt;
  return CapFigures{state_->cap, state_->queue.figures()};
}

bool Registry::control(const std::string& address, const BackendControls& controls) {
  return change_and_serve([&] {
    BackendRecord* record = state_->find(address);
    if (record == nullptr) return false;
    state_->update(*record, [&] {
      if (controls.draining) record->draining = *controls.draining;
      if (controls.weight) record->weight = *controls.weight;
    });
    state_->controls_used = true;
    return true;
  });
}

bool Registry::controls_used() const {
  std::lock_guard lock(mutex_);
  return state_->controls_used;
}

void Registry::give_back(BackendRecord& record) {
  change_and_serve([&] {
    if (!record.present || record.connections == 0) return false;
    if (state_->chooseable(record)) {
      state_->recount(record, record.connections - 1);
    } else {
      --record.connections;
    }
    return true;
  });
}

void Registry::set_state(const std::string& address, BackendState state) {
  change_and_serve([&] {
    BackendRecord* record = state_->find(address);
    if (record) state_->set_state(*record, state);
    return record != nullptr;
  });
}

void Registry::start_slowly(std::chrono::milliseconds window) {
  std::lock_guard lock(mutex_);
  state_->slow_start.emplace(window);
  note_slow_start_on();
}

void Registry::mark_connect_failed(const std::string& address, const boost::system::error_code& error) {
  std::lock_guard lock(mutex_);
  if (BackendRecord* record = state_->find(address)) {
    state_->set_state(*record, BackendState::kFailed);
    ++record->connect_failures;
    record->last_connect_error = error;
  }
}

namespace {

std::string document_of(const std::vector<Row>& rows) {
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&rows](size_t a, size_t b) {
    return rows[a].record->address < rows[b].record->address;
  });
  std::string doc = "{";
  for (size_t row : order) {
    const Row& member = rows[row];
    if (doc.size() > 1) doc += ',';
    append_json_string(doc, member.record->address);
    doc += ":{\"State\":";
    doc += std::to_string(static_cast<int64_t>(member.state));
    doc += ",\"NextAddress\":";
    append_json_string(doc, rows[member.next].record->address);
    doc += ",\"PreAddress\":";
    append_json_string(doc, rows[member.previous].record->address);
    doc += '}';
  }
  doc += '}';
  return doc;
}

}  // namespace

// The copy is made under the lock and read after it, the records it names
// kept meanwhile even if deleted; however the reading ends, the last copy
// out lets go of them.
template <typename Read>
auto Registry::read_copy_of_rows(Read read) const {
  struct CopyOut {
    const Registry& registry;
    std::vector<Row> rows;
    // The room is made before the lock is taken, since fresh pages cost far
    // more than the copy: only the copy itself holds up the relays.
    explicit CopyOut(const Registry& registry) : registry(registry) {
      for (;;) {
        rows.resize(registry.size() + kRowsToSpare);
        std::lock_guard lock(registry.mutex_);
        const std::vector<Row>& table = registry.state_->rows;
        if (table.size() > rows.size()) continue;  // it grew meanwhile
        std::copy(table.begin(), table.end(), rows.begin());
        rows.resize(table.size());
        ++registry.state_->copies_out;
        return;
      }
    }
    ~CopyOut() {
      std::vector<std::shared_ptr<BackendRecord>> kept;
      std::lock_guard lock(registry.mutex_);
      if (--registry.state_->copies_out == 0) kept.swap(registry.state_->kept_for_copies);
    }
  };
  const CopyOut copy(*this);
  return read(copy.rows);
}

std::string Registry::to_json() const { return read_copy_of_rows(document_of); }

namespace {

// The backends of the rows in `state`, in a walk that starts at random.
std::vector<NotedBackend> backends_in(const std::vector<Row>& rows, BackendState state) {
  std::vector<NotedBackend> noted;
  const size_t n = rows.size();
  const size_t start = n == 0 ? 0 : random_below(n);
  for (size_t i = 0; i < n; ++i) {
    const Row& row = rows[(start + i) % n];
    if (row.state == state) noted.push_back({row.record->address, row.record->id});
  }
  return noted;
}

}  // namespace

std::vector<FailedBackend> Registry::failed_backends() const {
  return read_copy_of_rows(
      [](const std::vector<Row>& rows) { return backends_in(rows, BackendState::kFailed); });
}

std::vector<NotedBackend> Registry::online_backends() const {
  return read_copy_of_rows(
      [](const std::vector<Row>& rows) { return backends_in(rows, BackendState::kOnline); });
}

bool Registry::still_online(const NotedBackend& backend) const {
  std::lock_guard lock(mutex_);
  const BackendRecord* record = state_->find(backend.address);
  return record != nullptr && record->id == backend.id &&
         state_->state_of(*record) == BackendState::kOnline;
}

HealthTurn Registry::note_check(const NotedBackend& backend, bool passed, const HealthRule& rule) {
  // A backend that rises may take a client waiting in the queue.
  return change_and_serve([&] {
    BackendRecord* record = state_->find(backend.address);
    if (record == nullptr || record->id != backend.id) return HealthTurn::kNone;
    ++(passed ? record->checks_passed : record->checks_failed);
    const bool online = state_->state_of(*record) == BackendState::kOnline;
    const HealthTurn turn = ::note_check(record->check_streak, online, passed, rule);
    if (turn == HealthTurn::kFell) state_->set_state(*record, BackendState::kFailed);
    if (turn == HealthTurn::kRose) {
      state_->set_state(*record, BackendState::kOnline);
      ++record->recoveries;
    }
    return turn;
  });
}

std::vector<std::string> Registry::mark_online(const std::vector<FailedBackend>& reachable) {
  return change_and_serve([&] {
    std::vector<std::string> revived;
    for (const FailedBackend& backend : reachable) {
      BackendRecord* record = state_->find(backend.address);
      if (record == nullptr || record->id != backend.id ||
          state_->state_of(*record) != BackendState::kFailed) {
        continue;
      }
      state_->set_state(*record, BackendState::kOnline);
      ++record->recoveries;
      revived.push_back(backend.address);
    }
    return revived;
  });
}

void Registry::note_probe_failures(const std::vector<ProbeFailure>& failures) {
  constexpr size_t kPerLock = 1024;
  for (size_t begin = 0; begin < failures.size(); begin += kPerLock) {
    std::lock_guard lock(mutex_);
    for (size_t i = begin; i < std::min(begin + kPerLock, failures.size()); ++i) {
      BackendRecord* record = state_->find(failures[i].backend.address);
      if (record != nullptr && record->id == failures[i].backend.id) {
        record->last_connect_error = failures[i].error;
      }
    }
  }
}

size_t Registry::size() const {
  std::lock_guard lock(mutex_);
  return state_->rows.size();
}

std::vector<SavedBackend> Registry::saved_backends() const {
  std::vector<SavedBackend> saved;
  std::lock_guard lock(mutex_);
  const std::vector<Row>& rows = state_->rows;
  saved.reserve(rows.size());
  for (size_t row = state_->head, n = 0; n < rows.size(); row = rows[row].next, ++n) {
    const BackendRecord& record = *rows[row].record;
    saved.push_back({record.address, rows[row].state, record.draining, record.weight});
  }
  return saved;
}

void Registry::restore(const std::vector<SavedBackend>& backends) {
  change_and_serve([&] {
    for (const SavedBackend& backend : backends) {
      if (!state_->add(backend.address, backend.weight)) continue;
      BackendRecord& record = *state_->find(backend.address);
      state_->set_state(record, backend.state);
      if (backend.draining) state_->update(record, [&] { record.draining = true; });
      if (backend.draining || backend.weight != 1) state_->controls_used = true;
    }
    return true;
  });
}

std::vector<BackendMetrics> Registry::metrics_after(std::string_view after, size_t limit) const {
  std::vector<BackendMetrics> page;
  std::lock_guard lock(mutex_);
  page.reserve(std::min(limit, state_->records.size()));
  state_->each_after(after, limit, [&](const BackendRecord& record) {
    page.push_back({record.address, state_->state_of(record), record.connections,
                    record.connections_total, record.connect_failures, record.recoveries,
                    record.traffic.sum(kToBackend), record.traffic.sum(kToClient),
                    record.state_since, record.draining, record.weight, record.checks_passed,
                    record.checks_failed, state_->slow_start && state_->slow_start->holds(record),
                    record.last_connect_error});
  });
  return page;
}

std::string Registry::sample_history_after(std::string_view after, size_t limit, int64_t slot) {
  std::string last;
  std::lock_guard lock(mutex_);
  state_->each_after(after, limit, [&](BackendRecord& record) {
    const bool failed = state_->state_of(record) == BackendState::kFailed;
    record.history.put(slot, {static_cast<uint32_t>(std::max<int64_t>(record.connections, 0)),
                               failed ? 1u : 0u});
    last = record.address;
  });
  return last;
}

std::vector<BackendPast> Registry::history_after(std::string_view after, size_t limit) const {
  std::vector<BackendPast> page;
  std::lock_guard lock(mutex_);
  page.reserve(std::min(limit, state_->records.size()));
  state_->each_after(after, limit, [&](const BackendRecord& record) {
    page.push_back({record.address, record.history});
  });
  return page;
}
