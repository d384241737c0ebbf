#include "proxy/loop/loop_balance.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "common/proxy_counters.h"

namespace {

constexpr int64_t kLeastMargin = 2;
constexpr int64_t kMarginShare = 8;  // an eighth of the loop's own
constexpr size_t kNotJoined = std::numeric_limits<size_t>::max();

// A loop's part, on a cache line of its own: other loops write it only when
// they hand it a client.
struct alignas(64) Seat {
  std::atomic<bool> joined{false};
  std::atomic<int64_t> in_hand{0};
  HandIn hand_in;
};

// Made before any loop joins, never destroyed: the loops outlive main.
std::vector<Seat>& seats() {
  static auto* all = new std::vector<Seat>(usable_cores());
  return *all;
}

thread_local size_t t_seat = kNotJoined;

// Connections of loop `index`, those handed to it included; a loop that
// takes no part is never the least busy.
int64_t load_of(size_t index) {
  const Seat& seat = seats()[index];
  if (!seat.joined.load(std::memory_order_acquire)) return std::numeric_limits<int64_t>::max();
  return proxy_counters().of_shard(index, kConnectionsOpen) + seat.in_hand.load(std::memory_order_relaxed);
}

}  // namespace

std::optional<size_t> loop_to_hand_to(size_t own, std::span<const int64_t> loads) {
  const int64_t mine = loads[own];
  if (mine < kFewestToBalance) return std::nullopt;
  const size_t least = static_cast<size_t>(std::min_element(loads.begin(), loads.end()) - loads.begin());
  const int64_t margin = std::max(kLeastMargin, mine / kMarginShare);
  if (mine - loads[least] <= margin) return std::nullopt;
  return least;
}

HandedClient::HandedClient(UniqueFd client, size_t loop) : client_(std::move(client)), loop_(loop) {
  seats()[loop_].in_hand.fetch_add(1, std::memory_order_relaxed);
}

HandedClient::~HandedClient() { seats()[loop_].in_hand.fetch_sub(1, std::memory_order_relaxed); }

void join_loop_balance(size_t index, HandIn hand_in) {
  Seat& seat = seats()[index];
  seat.hand_in = std::move(hand_in);
  seat.joined.store(true, std::memory_order_release);
  t_seat = index;
}

bool hand_to_another_loop(UniqueFd& client) {
  if (t_seat == kNotJoined || load_of(t_seat) < kFewestToBalance) return false;
  thread_local std::vector<int64_t> loads;
  loads.resize(seats().size());
  for (size_t i = 0; i < loads.size(); ++i) loads[i] = load_of(i);
  const std::optional<size_t> target = loop_to_hand_to(t_seat, loads);
  if (!target) return false;
  seats()[*target].hand_in(std::make_shared<HandedClient>(std::move(client), *target));
  return true;
}

int64_t clients_in_hand() {
  int64_t total = 0;
  for (const Seat& seat : seats()) total += seat.in_hand.load(std::memory_order_relaxed);
  return total;
}
