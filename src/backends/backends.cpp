#include "backends/backends.h"

#include <algorithm>
#include <random>

#include "backends/json.h"

namespace {

size_t random_below(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

std::unique_ptr<Backends> NewBackends() { return std::make_unique<Backends>(); }

size_t Backends::random_start() const { return walk_.empty() ? 0 : random_below(walk_.size()); }

bool Backends::add_locked(const std::string& address) {
  if (address.empty() || Backnode.contains(address)) return false;
  BackData record;
  record.id = next_id_++;
  if (head.empty()) {
    head = tail = current = address;
    record.PreAddress = record.NextAddress = address;
  } else {
    record.PreAddress = tail;
    record.NextAddress = head;
    Backnode.at(tail).NextAddress = address;
    Backnode.at(head).PreAddress = address;
    tail = address;
  }
  Entry& stored = *Backnode.emplace(address, std::move(record)).first;
  stored.second.slot = walk_.size();
  walk_.push_back(&stored);
  return true;
}

void Backends::AddList(const std::vector<std::string>& addresses) {
  std::lock_guard lock(mutex_);
  for (const std::string& address : addresses) add_locked(address);
  Length = static_cast<int64_t>(Backnode.size());
}

void Backends::Add(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (add_locked(address)) ++Length;
}

void Backends::Delete(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = Backnode.find(address);
  if (it == Backnode.end()) return;
  const BackData& gone = it->second;
  if (Length-- == 1) {
    head.clear();
    tail.clear();
    current.clear();
  } else {
    Backnode.at(gone.PreAddress).NextAddress = gone.NextAddress;
    Backnode.at(gone.NextAddress).PreAddress = gone.PreAddress;
    if (tail == address) tail = gone.PreAddress;
    if (head == address) head = gone.NextAddress;
    if (current == address) current = gone.NextAddress;
  }
  Entry* last = walk_.back();
  last->second.slot = gone.slot;
  walk_[gone.slot] = last;
  walk_.pop_back();
  Backnode.erase(it);
}

ConnLease Backends::NextAddress() {
  std::lock_guard lock(mutex_);
  const size_t n = walk_.size();
  const size_t start = random_start();
  Entry* chosen = nullptr;
  for (size_t i = 0; i < n; ++i) {
    Entry* entry = walk_[(start + i) % n];
    if (entry->second.State != StateOnline) continue;
    if (!chosen || entry->second.num_conns < chosen->second.num_conns) chosen = entry;
  }
  if (!chosen) return {};
  ++chosen->second.num_conns;
  return ConnLease(*this, chosen->first, chosen->second.id);
}

void Backends::SetState(const std::string& address, int64_t state) {
  std::lock_guard lock(mutex_);
  if (auto it = Backnode.find(address); it != Backnode.end()) it->second.State = state;
}

void Backends::DecConnNums(const std::string& address, uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = Backnode.find(address);
  if (it == Backnode.end() || it->second.id != id || it->second.num_conns <= 0) return;
  --it->second.num_conns;
}

std::string Backends::GetBackendsInfo() {
  std::lock_guard lock(mutex_);
  std::vector<const std::pair<const std::string, BackData>*> members;
  members.reserve(Backnode.size());
  for (const auto& member : Backnode) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](auto* a, auto* b) { return a->first < b->first; });

  std::string doc = "{";
  for (auto* member : members) {
    if (doc.size() > 1) doc += ',';
    const BackData& record = member->second;
    append_json_string(doc, member->first);
    doc += ":{\"State\":" + std::to_string(record.State) + ",\"NextAddress\":";
    append_json_string(doc, record.NextAddress);
    doc += ",\"PreAddress\":";
    append_json_string(doc, record.PreAddress);
    doc += '}';
  }
  doc += '}';
  return doc;
}

std::vector<FailedBackend> Backends::FailedBackends() {
  std::lock_guard lock(mutex_);
  std::vector<FailedBackend> failed;
  const size_t n = walk_.size();
  const size_t start = random_start();
  for (size_t i = 0; i < n; ++i) {
    const Entry* entry = walk_[(start + i) % n];
    if (entry->second.State == StateFailed) failed.push_back({entry->first, entry->second.id});
  }
  return failed;
}

std::vector<std::string> Backends::MarkOnline(const std::vector<FailedBackend>& reachable) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> revived;
  for (const FailedBackend& backend : reachable) {
    auto it = Backnode.find(backend.address);
    if (it == Backnode.end() || it->second.id != backend.id) continue;
    if (it->second.State != StateFailed) continue;
    it->second.State = StateOnline;
    revived.push_back(backend.address);
  }
  return revived;
}

int64_t Backends::length() const {
  std::lock_guard lock(mutex_);
  return Length;
}
