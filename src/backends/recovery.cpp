#include "backends/recovery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "backends/health_probe.h"
#include "backends/probe_bound.h"
#include "backends/registry.h"
#include "common/console.h"
#include "common/quote.h"
#include "common/task_count.h"
#include "net/connect.h"
#include "net/spawn.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = ConnectDeadline::clock;

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(1);
constexpr auto kSweepPause = std::chrono::seconds(10);
// The addresses whose probe has not ended, kept from sweep to sweep. All of
// it lives on the recovery loop.
using Probing = std::unordered_set<std::string>;

// A probe that ran into a shortage of this host's own is uncounted: it
// says nothing of the backend.
enum class Outcome { kPending, kConnected, kNotConnected, kUncounted };

// What the probes of one sweep found, and how many of them still count
// against its bound. All of it lives on the sweep's loop.
struct Sweep {
  Sweep(const asio::any_io_executor& executor, size_t probes)
      : outcomes(probes, Outcome::kPending), errors(probes), in_flight(executor) {}

  // The first word on a probe counts: its end or its time limit.
  void settle(size_t index, Outcome outcome, const error_code& error) {
    if (outcomes[index] != Outcome::kPending) return;
    outcomes[index] = outcome;
    errors[index] = error;
    in_flight.end();
  }

  std::vector<Outcome> outcomes;
  std::vector<error_code> errors;  // why each probe that ended did not connect, where known
  ProbesUnderWay in_flight;
};

Outcome outcome_of(const CheckResult& result) {
  switch (result.verdict) {
    case CheckVerdict::kPassed: return Outcome::kConnected;
    case CheckVerdict::kFailed: return Outcome::kNotConnected;
    case CheckVerdict::kUncounted: return Outcome::kUncounted;
  }
  return Outcome::kUncounted;
}

struct ProbeEnd {
  Outcome outcome;
  error_code error;  // why a plain connect failed
};

// A plain connect, or with health checks on, a check of their kind.
asio::awaitable<ProbeEnd> probe_on(tcp::socket& socket, const std::string& address,
                                   const std::optional<HealthCheck>& check, Clock::time_point deadline) {
  if (check) co_return ProbeEnd{outcome_of(co_await check_on(socket, address, *check, deadline)), {}};
  const error_code ec =
      co_await connect_backend(socket, address, deadline, LookupPriority::kBackground);
  co_return ProbeEnd{ec ? Outcome::kNotConnected : Outcome::kConnected, ec};
}

// A probe counts for its sweep until it connects, fails or reaches its time
// limit, whichever comes first; it ends, and its address may be probed
// again, only once its name lookup has.
asio::awaitable<void> probe(std::shared_ptr<Sweep> sweep, size_t index, std::string address,
                            std::shared_ptr<Probing> probing, std::optional<HealthCheck> check) {
  TaskCount task;
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + (check ? check->timeout : kProbeLimit);
  auto socket = std::make_shared<tcp::socket>(executor);
  asio::steady_timer limit(executor, deadline);
  limit.async_wait([socket, sweep, index](error_code ec) {
    if (ec) return;
    socket->close(ec);
    sweep->settle(index, Outcome::kNotConnected, asio::error::timed_out);
  });
  const ProbeEnd end = co_await probe_on(*socket, address, check, deadline);
  limit.cancel();
  error_code ignored;
  socket->close(ignored);
  if (Clock::now() < deadline) {
    sweep->settle(index, end.outcome, end.error);
  } else {
    sweep->settle(index, Outcome::kNotConnected, asio::error::timed_out);
  }
  probing->erase(address);
}

// With health checks on, every probe counts towards the passes in a row
// that bring a backend back.
std::vector<std::string> mark_checked(Registry& registry, const std::vector<FailedBackend>& failed,
                                      const std::vector<Outcome>& outcomes, const HealthCheck& check) {
  std::vector<std::string> revived;
  for (size_t i = 0; i < failed.size(); ++i) {
    if (outcomes[i] == Outcome::kUncounted) continue;
    const bool passed = outcomes[i] == Outcome::kConnected;
    if (registry.note_check(failed[i], passed, {check.fall, check.rise}) == HealthTurn::kRose) {
      revived.push_back(failed[i].address);
    }
  }
  return revived;
}

asio::awaitable<void> recovery_sweep(Registry& registry, const std::shared_ptr<Probing>& probing,
                                     const std::optional<HealthCheck>& check) {
  const std::vector<FailedBackend> failed = registry.failed_backends();
  if (failed.empty()) co_return;

  auto executor = co_await asio::this_coro::executor;
  auto sweep = std::make_shared<Sweep>(executor, failed.size());
  const size_t at_once = probes_at_once();
  for (size_t i = 0; i < failed.size(); ++i) {
    if (!probing->insert(failed[i].address).second) {
      sweep->outcomes[i] = Outcome::kUncounted;
      continue;
    }
    co_await sweep->in_flight.wait_until_fewer_than(at_once);
    sweep->in_flight.begin();
    spawn(executor, probe(sweep, i, failed[i].address, probing, check));
  }
  co_await sweep->in_flight.wait_until_fewer_than(1);

  std::vector<FailedBackend> reachable;
  std::vector<ProbeFailure> unreachable;
  for (size_t i = 0; i < failed.size(); ++i) {
    if (sweep->outcomes[i] == Outcome::kConnected) reachable.push_back(failed[i]);
    if (sweep->errors[i]) unreachable.push_back({failed[i], sweep->errors[i]});
  }
  registry.note_probe_failures(unreachable);
  const std::vector<std::string> revived = check ? mark_checked(registry, failed, sweep->outcomes, *check)
                                                 : registry.mark_online(reachable);
  for (const std::string& address : revived) {
    console::print("Backend(" + quote(address) + ") online!\n");
  }
}

}  // namespace

namespace {

// Written by the recovery loop only, read by the metrics from any thread.
std::atomic<int64_t> g_sweeps{0};
std::atomic<double> g_last_sweep_seconds{0};

}  // namespace

RecoveryMetrics recovery_metrics() {
  return {g_sweeps.load(std::memory_order_relaxed), g_last_sweep_seconds.load(std::memory_order_relaxed)};
}

asio::awaitable<void> recovery_loop(Registry& registry, std::optional<HealthCheck> check) {
  TaskCount task;
  auto probing = std::make_shared<Probing>();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    pause.expires_after(kSweepPause);
    co_await pause.async_wait(kUseTuple);
    const auto start = std::chrono::steady_clock::now();
    co_await recovery_sweep(registry, probing, check);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    g_last_sweep_seconds.store(took.count(), std::memory_order_relaxed);
    g_sweeps.fetch_add(1, std::memory_order_relaxed);
  }
}
