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

size_t Registry::place_of(const std::string& address) const {
  auto it = places_.find(address);
  return it == places_.end() ? std::string::npos : it->second;
}

template <typename Visit>
void Registry::walk(Visit visit) const {
  const size_t n = records_.size();
  if (n == 0) return;
  const size_t start = random_below(n);
  for (size_t i = start; i < n; ++i) visit(i);
  for (size_t i = 0; i < start; ++i) visit(i);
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
  loads_.emplace_back();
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
  // The last record fills the hole, keeping the tables dense.
  if (place + 1 != records_.size()) {
    records_[place] = std::move(records_.back());
    loads_[place] = loads_.back();
    places_.at(*records_[place].address) = place;
  }
  records_.pop_back();
  loads_.pop_back();
  places_.erase(it);
}

// The place of the online backend with the fewest connections, the first of
// them in walk order from `start`; npos when none is online. Two plain scans
// of the dense table rather than one walk that compares as it goes, since the
// first finds the fewest without a branch per backend.
size_t Registry::least_loaded_from(size_t start) const {
  int64_t fewest = kNotChosen;
  for (const Load& load : loads_) fewest = std::min(fewest, rank(load));
  if (fewest == kNotChosen) return std::string::npos;
  for (size_t place = start; place < loads_.size(); ++place) {
    if (rank(loads_[place]) == fewest) return place;
  }
  for (size_t place = 0; place < start; ++place) {
    if (rank(loads_[place]) == fewest) return place;
  }
  return std::string::npos;
}

ConnLease Registry::lease_least_loaded() {
  std::lock_guard lock(mutex_);
  if (loads_.empty()) return {};
  const size_t chosen = least_loaded_from(random_below(loads_.size()));
  if (chosen == std::string::npos) return {};
  ++loads_[chosen].connections;
  Record& record = records_[chosen];
  ++record.connections_total;
  return ConnLease(*this, *record.address, record.id, record.traffic);
}

void Registry::set_state(const std::string& address, BackendState state) {
  std::lock_guard lock(mutex_);
  if (const size_t place = place_of(address); place != std::string::npos) loads_[place].state = state;
}

void Registry::mark_connect_failed(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (const size_t place = place_of(address); place != std::string::npos) {
    loads_[place].state = BackendState::kFailed;
    ++records_[place].connect_failures;
  }
}

void Registry::give_back(const std::string& address, uint64_t id) {
  std::lock_guard lock(mutex_);
  const size_t place = place_of(address);
  if (place == std::string::npos || records_[place].id != id) return;
  if (loads_[place].connections > 0) --loads_[place].connections;
}

std::string Registry::to_json() const {
  std::lock_guard lock(mutex_);
  std::vector<size_t> members(records_.size());
  for (size_t place = 0; place < members.size(); ++place) members[place] = place;
  std::sort(members.begin(), members.end(),
            [this](size_t a, size_t b) { return *records_[a].address < *records_[b].address; });

  std::string doc = "{";
  for (size_t place : members) {
    const Record& record = records_[place];
    if (doc.size() > 1) doc += ',';
    append_json_string(doc, *record.address);
    doc += ":{\"State\":" + std::to_string(static_cast<int64_t>(loads_[place].state)) +
           ",\"NextAddress\":";
    append_json_string(doc, record.next_address);
    doc += ",\"PreAddress\":";
    append_json_string(doc, record.previous_address);
    doc += '}';
  }
  doc += '}';
  return doc;
}

std::vector<FailedBackend> Registry::failed_backends() const {
  std::lock_guard lock(mutex_);
  std::vector<FailedBackend> failed;
  walk([this, &failed](size_t place) {
    if (loads_[place].state == BackendState::kFailed) {
      failed.push_back({*records_[place].address, records_[place].id});
    }
  });
  return failed;
}

std::vector<std::string> Registry::mark_online(const std::vector<FailedBackend>& reachable) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> revived;
  for (const FailedBackend& backend : reachable) {
    const size_t place = place_of(backend.address);
    if (place == std::string::npos || records_[place].id != backend.id ||
        loads_[place].state != BackendState::kFailed) {
      continue;
    }
    loads_[place].state = BackendState::kOnline;
    ++records_[place].recoveries;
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
    for (size_t place = 0; place < records_.size(); ++place) {
      const Record& record = records_[place];
      const Load& load = loads_[place];
      all.push_back({*record.address, load.state, load.connections, record.connections_total,
                     record.connect_failures, record.recoveries,
                     record.traffic->sum(kToBackend), record.traffic->sum(kToClient)});
    }
  }
  std::sort(all.begin(), all.end(),
            [](const BackendMetrics& a, const BackendMetrics& b) { return a.address < b.address; });
  return all;
}
