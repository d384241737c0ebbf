#include "backends/registry.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <numeric>
#include <utility>

#include "backends/backend_record.h"
#include "backends/load_buckets.h"
#include "backends/random_below.h"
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
  LoadBuckets online;
  uint64_t next_id = 1;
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

  void set_state(BackendRecord& record, BackendState state) {
    const bool was_online = state_of(record) == BackendState::kOnline;
    const bool is_online = state == BackendState::kOnline;
    if (state_of(record) != state) record.state_since = std::time(nullptr);
    rows[record.place].state = state;
    if (was_online && !is_online) online.leave(record);
    if (!was_online && is_online) online.enter(record);
  }

  // Calls `visit` with each of at most `limit` records after `after`, in
  // address order (from the first when `after` is empty).
  template <typename Visit>
  void each_after(std::string_view after, size_t limit, Visit visit) const {
    auto it = after.empty() ? records.begin() : records.upper_bound(after);
    for (size_t n = 0; it != records.end() && n < limit; ++it, ++n) visit(*it->second);
  }

  bool add(const std::string& address);
  std::shared_ptr<BackendRecord> remove(std::string_view address);
  void unlink(size_t row);
  void move_row(size_t from, size_t to);
  bool time_to_trim();
};

bool Registry::State::add(const std::string& address) {
  if (address.empty() || records.contains(address)) return false;
  auto record = std::make_shared<BackendRecord>(address, next_id++);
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
  online.enter(*record);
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
  if (state_of(*gone) == BackendState::kOnline) online.leave(*gone);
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

void Registry::add_list(const std::vector<std::string>& addresses) {
  std::lock_guard lock(mutex_);
  for (const std::string& address : addresses) state_->add(address);
}

void Registry::add(const std::string& address) {
  std::lock_guard lock(mutex_);
  state_->add(address);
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

ConnLease Registry::lease_least_loaded() {
  std::lock_guard lock(mutex_);
  BackendRecord* chosen = state_->online.least_loaded();
  if (chosen == nullptr) return {};
  state_->online.recount(*chosen, chosen->connections + 1);
  ++chosen->connections_total;
  return ConnLease(*this, chosen->shared_from_this());
}

void Registry::give_back(BackendRecord& record) {
  std::lock_guard lock(mutex_);
  if (!record.present || record.connections == 0) return;
  if (state_->state_of(record) == BackendState::kOnline) {
    state_->online.recount(record, record.connections - 1);
  } else {
    --record.connections;
  }
}

void Registry::set_state(const std::string& address, BackendState state) {
  std::lock_guard lock(mutex_);
  if (BackendRecord* record = state_->find(address)) state_->set_state(*record, state);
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

std::vector<FailedBackend> Registry::failed_backends() const {
  return read_copy_of_rows([](const std::vector<Row>& rows) {
    std::vector<FailedBackend> failed;
    const size_t n = rows.size();
    const size_t start = n == 0 ? 0 : random_below(n);
    for (size_t i = 0; i < n; ++i) {
      const Row& row = rows[(start + i) % n];
      if (row.state == BackendState::kFailed) failed.push_back({row.record->address, row.record->id});
    }
    return failed;
  });
}

std::vector<std::string> Registry::mark_online(const std::vector<FailedBackend>& reachable) {
  std::lock_guard lock(mutex_);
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
    saved.push_back({rows[row].record->address, rows[row].state});
  }
  return saved;
}

void Registry::restore(const std::vector<SavedBackend>& backends) {
  std::lock_guard lock(mutex_);
  for (const SavedBackend& backend : backends) {
    if (!state_->add(backend.address)) continue;
    state_->set_state(*state_->find(backend.address), backend.state);
  }
}

std::vector<BackendMetrics> Registry::metrics_after(std::string_view after, size_t limit) const {
  std::vector<BackendMetrics> page;
  std::lock_guard lock(mutex_);
  page.reserve(std::min(limit, state_->records.size()));
  state_->each_after(after, limit, [&](const BackendRecord& record) {
    page.push_back({record.address, state_->state_of(record), record.connections,
                    record.connections_total, record.connect_failures, record.recoveries,
                    record.traffic.sum(kToBackend), record.traffic.sum(kToClient),
                    record.state_since, record.last_connect_error});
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
