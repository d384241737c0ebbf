#include "backends/recovery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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
// Probes hold at most this share of the descriptor limit at once, so that
// probes that hang leave the rest to clients; the sweep takes longer instead.
constexpr rlim_t kDescriptorShare = 4;

size_t probes_at_once() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return std::max<rlim_t>(limit.rlim_cur / kDescriptorShare, 1);
}

// The addresses whose probe has not ended, kept from sweep to sweep. All of
// it lives on the recovery loop.
using Probing = std::unordered_set<std::string>;

enum class Outcome { kPending, kConnected, kNotConnected };

// What the probes of one sweep found, and how many of them still count
// against its bound. All of it lives on the sweep's loop.
struct Sweep {
  Sweep(const asio::any_io_executor& executor, size_t probes)
      : outcomes(probes, Outcome::kPending), errors(probes), changed(executor, Clock::time_point::max()) {}

  // The first word on a probe counts: its end or its time limit.
  void settle(size_t index, const error_code& error) {
    if (outcomes[index] != Outcome::kPending) return;
    outcomes[index] = error ? Outcome::kNotConnected : Outcome::kConnected;
    errors[index] = error;
    --in_flight;
    changed.cancel();
  }

  asio::awaitable<void> wait_until_fewer_than(size_t bound) {
    while (in_flight >= bound) co_await changed.async_wait(kUseTuple);
  }

  std::vector<Outcome> outcomes;
  std::vector<error_code> errors;  // why each probe that ended did not connect
  size_t in_flight = 0;
  asio::steady_timer changed;  // never expires; cancelled whenever a probe settles
};

// A probe counts for its sweep until it connects, fails or reaches its time
// limit, whichever comes first; it ends, and its address may be probed
// again, only once its name lookup has.
asio::awaitable<void> probe(std::shared_ptr<Sweep> sweep, size_t index, std::string address,
                            std::shared_ptr<Probing> probing) {
  TaskCount task;
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + kProbeLimit;
  auto socket = std::make_shared<tcp::socket>(executor);
  asio::steady_timer limit(executor, deadline);
  limit.async_wait([socket, sweep, index](error_code ec) {
    if (ec) return;
    socket->close(ec);
    sweep->settle(index, error_code(asio::error::timed_out));
  });
  const error_code ec =
      co_await connect_backend(*socket, address, deadline, LookupPriority::kBackground);
  limit.cancel();
  error_code ignored;
  socket->close(ignored);
  const bool in_time = Clock::now() < deadline;
  sweep->settle(index, ec || in_time ? ec : error_code(asio::error::timed_out));
  probing->erase(address);
}

asio::awaitable<void> recovery_sweep(Registry& registry, const std::shared_ptr<Probing>& probing) {
  const std::vector<FailedBackend> failed = registry.failed_backends();
  if (failed.empty()) co_return;

  auto executor = co_await asio::this_coro::executor;
  auto sweep = std::make_shared<Sweep>(executor, failed.size());
  const size_t at_once = probes_at_once();
  for (size_t i = 0; i < failed.size(); ++i) {
    if (!probing->insert(failed[i].address).second) {
      sweep->outcomes[i] = Outcome::kNotConnected;
      continue;
    }
    co_await sweep->wait_until_fewer_than(at_once);
    ++sweep->in_flight;
    spawn(executor, probe(sweep, i, failed[i].address, probing));
  }
  co_await sweep->wait_until_fewer_than(1);

  std::vector<FailedBackend> reachable;
  std::vector<ProbeFailure> unreachable;
  for (size_t i = 0; i < failed.size(); ++i) {
    if (sweep->outcomes[i] == Outcome::kConnected) reachable.push_back(failed[i]);
    if (sweep->errors[i]) unreachable.push_back({failed[i], sweep->errors[i]});
  }
  registry.note_probe_failures(unreachable);
  for (const std::string& address : registry.mark_online(reachable)) {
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

asio::awaitable<void> recovery_loop(Registry& registry) {
  TaskCount task;
  auto probing = std::make_shared<Probing>();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    pause.expires_after(kSweepPause);
    co_await pause.async_wait(kUseTuple);
    const auto start = std::chrono::steady_clock::now();
    co_await recovery_sweep(registry, probing);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    g_last_sweep_seconds.store(took.count(), std::memory_order_relaxed);
    g_sweeps.fetch_add(1, std::memory_order_relaxed);
  }
}
