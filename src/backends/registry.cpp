#include "backends/registry.h"

#include <algorithm>
#include <random>
#include <utility>

#include "common/json_escape.h"

namespace {

size_t random_below(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

ConnLease::ConnLease(ConnLease&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      address_(std::move(other.address_)),
      id_(other.id_),
      traffic_(std::move(other.traffic_)) {}

ConnLease& ConnLease::operator=(ConnLease&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    address_ = std::move(other.address_);
    id_ = other.id_;
    traffic_ = std::move(other.traffic_);
  }
  return *this;
}

void ConnLease::release() {
  if (Registry* registry = std::exchange(registry_, nullptr)) registry->give_back(address_, id_);
}

Registry::Record* Registry::find(const std::string& address) {
  auto it = places_.find(address);
  return it == places_.end() ? nullptr : &records_[it->second];
}

template <typename Records, typename Visit>
void Registry::walk(Records& records, Visit visit) {
  const size_t n = records.size();
  if (n == 0) return;
  const size_t start = random_below(n);
  for (size_t i = start; i < n; ++i) visit(records[i]);
  for (size_t i = 0; i < start; ++i) visit(records[i]);
}

bool Registry::add_locked(const std::string& address) {
  if (address.empty() || places_.contains(address)) return false;
  Record record;
  record.id = next_id_++;
  if (head_.empty()) {
    head_ = tail_ = address;
    record.previous_address = record.next_address = address;
  } else {
    record.previous_address = tail_;
    record.next_address = head_;
    at(tail_).next_address = address;
    at(head_).previous_address = address;
    tail_ = address;
  }
  record.address = &places_.emplace(address, records_.size()).first->first;
  records_.push_back(std::move(record));
  return true;
}

void Registry::add_list(const std::vector<std::string>& addresses) {
  std::lock_guard lock(mutex_);
  for (const std::string& address : addresses) add_locked(address);
}

void Registry::add(const std::string& address) {
  std::lock_guard lock(mutex_);
  add_locked(address);
}

void Registry::remove(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = places_.find(address);
  if (it == places_.end()) return;
  const size_t place = it->second;
  const Record& gone = records_[place];
  if (records_.size() == 1) {
    head_.clear();
    tail_.clear();
  } else {
    at(gone.previous_address).next_address = gone.next_address;
    at(gone.next_address).previous_address = gone.previous_address;
    if (tail_ == address) tail_ = gone.previous_address;
    if (head_ == address) head_ = gone.next_address;
  }
  // The last record fills the hole, keeping the table dense.
  if (place + 1 != records_.size()) {
    records_[place] = std::move(records_.back());
    places_.at(*records_[place].address) = place;
  }
  records_.pop_back();
  places_.erase(it);
}

ConnLease Registry::lease_least_loaded() {
  std::lock_guard lock(mutex_);
  Record* chosen = nullptr;
  walk(records_, [&chosen](Record& record) {
    if (record.state != BackendState::kOnline) return;
    if (!chosen || record.connections < chosen->connections) chosen = &record;
  });
  if (!chosen) return {};
  ++chosen->connections;
  ++chosen->connections_total;
  return ConnLease(*this, *chosen->address, chosen->id, chosen->traffic);
}

void Registry::set_state(const std::string& address, BackendState state) {
  std::lock_guard lock(mutex_);
  if (Record* record = find(address)) record->state = state;
}

void Registry::mark_connect_failed(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (Record* record = find(address)) {
    record->state = BackendState::kFailed;
    ++record->connect_failures;
  }
}

void Registry::give_back(const std::string& address, uint64_t id) {
  std::lock_guard lock(mutex_);
  Record* record = find(address);
  if (!record || record->id != id || record->connections <= 0) return;
  --record->connections;
}

std::string Registry::to_json() const {
  std::lock_guard lock(mutex_);
  std::vector<const Record*> members;
  members.reserve(records_.size());
  for (const Record& record : records_) members.push_back(&record);
  std::sort(members.begin(), members.end(),
            [](const Record* a, const Record* b) { return *a->address < *b->address; });

  std::string doc = "{";
  for (const Record* record : members) {
    if (doc.size() > 1) doc += ',';
    append_json_string(doc, *record->address);
    doc += ":{\"State\":" + std::to_string(static_cast<int64_t>(record->state)) +
           ",\"NextAddress\":";
    append_json_string(doc, record->next_address);
    doc += ",\"PreAddress\":";
    append_json_string(doc, record->previous_address);
    doc += '}';
  }
  doc += '}';
  return doc;
}

std::vector<FailedBackend> Registry::failed_backends() const {
  std::lock_guard lock(mutex_);
  std::vector<FailedBackend> failed;
  walk(records_, [&failed](const Record& record) {
    if (record.state == BackendState::kFailed) failed.push_back({*record.address, record.id});
  });
  return failed;
}

std::vector<std::string> Registry::mark_online(const std::vector<FailedBackend>& reachable) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> revived;
  for (const FailedBackend& backend : reachable) {
    Record* record = find(backend.address);
    if (!record || record->id != backend.id || record->state != BackendState::kFailed) continue;
    record->state = BackendState::kOnline;
    ++record->recoveries;
    revived.push_back(backend.address);
  }
  return revived;
}

size_t Registry::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::vector<BackendMetrics> Registry::metrics() const {
  std::vector<BackendMetrics> all;
  {
    std::lock_guard lock(mutex_);
    all.reserve(records_.size());
    for (const Record& record : records_) {
      all.push_back({*record.address, record.state, record.connections, record.connections_total,
                     record.connect_failures, record.recoveries,
                     record.traffic->sum(kToBackend), record.traffic->sum(kToClient)});
    }
  }
  std::sort(all.begin(), all.end(),
            [](const BackendMetrics& a, const BackendMetrics& b) { return a.address < b.address; });
  return all;
}
