/*
 * Runs the health checks. Each round takes the online backends, spreads their checks evenly over
 * one interval, waits while too many are under way, and spawns each check as a task of its own. A
 * check notes its verdict in the registry and prints a line when the backend falls, while an
 * uncounted verdict changes nothing.
 */
#include "backends/health_loop.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "backends/health_probe.h"
#include "backends/probe_bound.h"
#include "backends/registry.h"
#include "common/console.h"
#include "common/quote.h"
#include "common/task_count.h"
#include "net/spawn.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> g_on{false};

asio::awaitable<void> check_one(Registry& registry, NotedBackend backend,
                                std::shared_ptr<const HealthCheck> settings,
                                std::shared_ptr<ProbesUnderWay> in_flight) {
  TaskCount task;
  const HealthCheck& check = *settings;
  const CheckResult result = co_await check_backend(backend.address, check);
  // The probe is over once its verdict is in, so the loop's bound is freed before the registry is
  // told.
  in_flight->end();
  if (result.verdict == CheckVerdict::kUncounted) co_return;
  const bool passed = result.verdict == CheckVerdict::kPassed;
  if (registry.note_check(backend, passed, {check.fall, check.rise}) == HealthTurn::kFell) {
    console::print("Backend(" + quote(backend.address) + ") failed its health check (" +
                   result.reason + "), set backend state to failed!\n");
  }
}

// When the `i`th of `n` checks of a round that began at `start` is due.
Clock::time_point due(Clock::time_point start, std::chrono::milliseconds interval, size_t i, size_t n) {
  // For an interval of 1000 ms and 4 backends, check 1 is due 250 ms after the start and check 3
  // at 750 ms, so no check falls at the interval's end.
  const std::chrono::duration<double> share = interval * (static_cast<double>(i) / static_cast<double>(n));
  return start + std::chrono::duration_cast<Clock::duration>(share);
}

}  // namespace

bool health_checks_on() { return g_on.load(std::memory_order_relaxed); }

asio::awaitable<void> health_loop(Registry& registry, HealthCheck check) {
  TaskCount task;
  g_on.store(true, std::memory_order_relaxed);
  auto executor = co_await asio::this_coro::executor;
  // Shared with the checks, which may outlive a round.
  auto in_flight = std::make_shared<ProbesUnderWay>(executor);
  const auto settings = std::make_shared<const HealthCheck>(std::move(check));
  const size_t at_once = probes_at_once();
  asio::steady_timer pace(executor);
  for (;;) {
    const auto start = Clock::now();
    const std::vector<NotedBackend> round = registry.online_backends();
    for (size_t i = 0; i < round.size(); ++i) {
      pace.expires_at(due(start, settings->interval, i, round.size()));
      co_await pace.async_wait(kUseTuple);
      co_await in_flight->wait_until_fewer_than(at_once);
      // A backend that was deleted or failed since the round began is skipped, and its slot passes
      // unused.
      if (!registry.still_online(round[i])) continue;
      in_flight->begin();
      spawn(executor, check_one(registry, round[i], settings, in_flight));
    }
    // The next round starts one interval after this one began, and if the pacing ran past that
    // point, the wait ends at once.
    pace.expires_at(start + settings->interval);
    co_await pace.async_wait(kUseTuple);
  }
}
