#pragma once
// Spreads clients over the event loops. Each loop accepts on a listener of
// its own, and the kernel picks the listener from a hash of the client's
// address, so a few long connections can leave one loop with clearly more
// than another, saturated while the other idles. A loop that accepts a client
// while it holds clearly more connections than the least busy loop hands the
// client to that loop, which starts it as if it had accepted it. Below a few
// connections a loop never looks at the others, so a light load costs nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "net/unique_fd.h"

// A loop with fewer open connections than this keeps every client it accepts.
inline constexpr int64_t kFewestToBalance = 4;

// The loop that a client just accepted by loop `own` goes to, given each
// loop's open connections in `loads` (the client not among them); none when
// `own` keeps it. A client moves only when `own` holds more than the least
// busy loop by over 2 connections or an eighth of its own, whichever is more,
// so that a churn of short connections almost never moves.
std::optional<size_t> loop_to_hand_to(size_t own, std::span<const int64_t> loads);

// A client on its way from the loop that accepted it to the loop it was
// handed to; it counts as open on that loop until it starts there, so that
// neither the balance nor a drain loses sight of it.
class HandedClient {
 public:
  HandedClient(UniqueFd client, size_t loop);
  ~HandedClient();
  HandedClient(const HandedClient&) = delete;
  HandedClient& operator=(const HandedClient&) = delete;

  // The client's descriptor, to start its session with; the count ends
  // with the HandedClient, once the session counts it.
  UniqueFd take() { return std::move(client_); }

 private:
  UniqueFd client_;
  size_t loop_;
};

// Shared, as posted work must be copyable.
using HandIn = std::function<void(std::shared_ptr<HandedClient>)>;

// Event loop `index` (below usable_cores(), on its own thread) takes part
// from now on: `hand_in`, callable from any thread, posts a client to it.
// Loops that share a shard of the counters take no part.
void join_loop_balance(size_t index, HandIn hand_in);

// On a loop, with a client it has just accepted: hands it to a less busy
// loop and returns true, or leaves `client` alone and returns false.
bool hand_to_another_loop(UniqueFd& client);

// Clients handed over that have not started on their loop yet.
int64_t clients_in_hand();
