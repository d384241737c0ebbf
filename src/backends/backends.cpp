/*
 * Keeps the backend registry: a dense vector of records, found by address through Backnode and
 * linked into a ring through PreAddress and NextAddress. One mutex guards it, and find, walk and
 * add_locked expect it to be held. Each record's id lets DecConnNums and MarkOnline ignore a
 * record that was deleted and re-added under the same address.
 */
#include "backends/backends.h"

#include <algorithm>
#include <random>

#include "backends/json.h"

namespace {

// Needs n > 0, which walk ensures; each thread seeds its own generator once.
size_t random_below(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

std::unique_ptr<Backends> NewBackends() { return std::make_unique<Backends>(); }

BackData* Backends::find(const std::string& address) {
  auto it = Backnode.find(address);
  // The pointer stays valid only until the next add or delete, either of which can move records in
  // the vector.
  return it == Backnode.end() ? nullptr : &records_[it->second];
}

template <typename Visit>
void Backends::walk(Visit visit) {
  const size_t n = records_.size();
  if (n == 0) return;
  // Every record is visited once, starting at a random one and wrapping around, so the first of
  // several equal candidates differs from call to call.
  const size_t start = random_below(n);
  for (size_t i = start; i < n; ++i) visit(records_[i]);
  for (size_t i = 0; i < start; ++i) visit(records_[i]);
}

bool Backends::add_locked(const std::string& address) {
  // Empty or already known addresses are refused, and the false return keeps Add from counting
  // them.
  if (address.empty() || Backnode.contains(address)) return false;
  BackData record;
  record.id = next_id_++;
  if (head.empty()) {
    head = tail = current = address;
    record.PreAddress = record.NextAddress = address;
  } else {
    record.PreAddress = tail;
    record.NextAddress = head;
    at(tail).NextAddress = address;
    at(head).PreAddress = address;
    tail = address;
  }
  record.address = &Backnode.emplace(address, records_.size()).first->first;
  records_.push_back(std::move(record));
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
  const size_t place = it->second;
  const BackData& gone = records_[place];
  // Length still counts the record here, so 1 means it was the last one.
  if (Length-- == 1) {
    head.clear();
    tail.clear();
    current.clear();
  } else {
    // Unlinking reads `gone`, so it must happen before the move below overwrites that slot.
    at(gone.PreAddress).NextAddress = gone.NextAddress;
    at(gone.NextAddress).PreAddress = gone.PreAddress;
    if (tail == address) tail = gone.PreAddress;
    if (head == address) head = gone.NextAddress;
    if (current == address) current = gone.NextAddress;
  }
  // The last record fills the hole, keeping the table dense.
  if (place + 1 != records_.size()) {
    records_[place] = std::move(records_.back());
    // The moved record's index in Backnode must follow it, or find would return the wrong record.
    Backnode.at(*records_[place].address) = place;
  }
  records_.pop_back();
  Backnode.erase(it);
}

ConnLease Backends::NextAddress() {
  std::lock_guard lock(mutex_);
  BackData* chosen = nullptr;
  walk([&chosen](BackData& record) {
    if (record.State != StateOnline) return;
    // With strict <, the first record met in the walk wins among equal counts.
    if (!chosen || record.num_conns < chosen->num_conns) chosen = &record;
  });
  if (!chosen) return {};
  ++chosen->num_conns;
  return ConnLease(*this, *chosen->address, chosen->id);
}

void Backends::SetState(const std::string& address, int64_t state) {
  std::lock_guard lock(mutex_);
  if (BackData* record = find(address)) record->State = state;
}

void Backends::DecConnNums(const std::string& address, uint64_t id) {
  std::lock_guard lock(mutex_);
  BackData* record = find(address);
  // A stale lease changes nothing; that covers a record that was deleted, one that was re-added
  // with a new id, and a count already at zero.
  if (!record || record->id != id || record->num_conns <= 0) return;
  --record->num_conns;
}

std::string Backends::GetBackendsInfo() {
  std::lock_guard lock(mutex_);
  std::vector<const BackData*> members;
  members.reserve(records_.size());
  for (const BackData& record : records_) members.push_back(&record);
  std::sort(members.begin(), members.end(),
            [](const BackData* a, const BackData* b) { return *a->address < *b->address; });

  std::string doc = "{";
  for (const BackData* member : members) {
    if (doc.size() > 1) doc += ',';
    const BackData& record = *member;
    append_json_string(doc, *record.address);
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
  walk([&failed](const BackData& record) {
    if (record.State == StateFailed) failed.push_back({*record.address, record.id});
  });
  return failed;
}

std::vector<std::string> Backends::MarkOnline(const std::vector<FailedBackend>& reachable) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> revived;
  for (const FailedBackend& backend : reachable) {
    BackData* record = find(backend.address);
    // The lock is not held between FailedBackends and this call, so each entry is checked again:
    // it must have the same id and still be failed.
    if (!record || record->id != backend.id || record->State != StateFailed) continue;
    record->State = StateOnline;
    revived.push_back(backend.address);
  }
  return revived;
}

int64_t Backends::length() const {
  std::lock_guard lock(mutex_);
  return Length;
}
