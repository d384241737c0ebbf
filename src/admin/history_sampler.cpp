/*
 * Each pass takes the current slot from the wall clock and stores the process sample for it. It
 * then walks the registry page by page, handing each backend's sampling the same slot, and sleeps
 * until the next slot begins. `accepted_before` carries the counter from one pass to the next, so
 * each sample holds only the clients accepted since the previous one.
 */
#include "admin/history_sampler.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "backends/registry.h"
#include "common/proxy_counters.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
using std::chrono::system_clock;

namespace {

constexpr size_t kBackendsPerPage = 1024;

// A negative difference becomes 0, and anything above the 32-bit range becomes UINT32_MAX.
uint32_t clamped(int64_t n) { return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, UINT32_MAX)); }

int64_t epoch_seconds(system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

system_clock::time_point start_of_slot(int64_t slot) {
  return system_clock::time_point(std::chrono::seconds(slot * kHistoryIntervalSeconds));
}

}  // namespace

asio::awaitable<void> sample_history(Registry& registry, ProcessHistory& process) {
  const auto executor = co_await asio::this_coro::executor;
  asio::system_timer timer(executor);
  int64_t accepted_before = proxy_counters().sum(kClientsAccepted);
  for (;;) {
    const int64_t slot = history_slot(epoch_seconds(system_clock::now()));
    const int64_t accepted = proxy_counters().sum(kClientsAccepted);
    process.put(slot, {clamped(proxy_counters().sum(kRelaysOpen)), clamped(accepted - accepted_before)});
    accepted_before = accepted;
    std::string after;
    do {
      // An empty `after` starts from the first backend, and the registry returns empty after the
      // last page.
      after = registry.sample_history_after(after, kBackendsPerPage, slot);
      co_await asio::post(executor, kUseTuple);
    } while (!after.empty());
    // If sampling overran the slot boundary, the wait ends at once; for example, with slot 5 and a
    // 10-second interval it waits until second 60.
    timer.expires_at(start_of_slot(slot + 1));
    co_await timer.async_wait(kUseTuple);
  }
}
