#include "backends/recovery.h"

#include <chrono>
#include <memory>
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
using Clock = ConnectDeadline::clock;

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(1);
constexpr auto kSweepPause = std::chrono::seconds(10);

// What the probes of one sweep found. All of it lives on the sweep's loop.
struct Sweep {
  Sweep(const asio::any_io_executor& executor, size_t probes, Clock::time_point deadline)
      : connected(probes, false), pending(probes), all_done(executor, deadline) {}

  std::vector<bool> connected;
  size_t pending;
  asio::steady_timer all_done;  // expires at the deadline, or cancelled by the last probe
};

// Name resolution cannot be interrupted, so a probe may outlive its sweep;
// whatever it finds after the deadline is not counted.
asio::awaitable<void> probe(std::shared_ptr<Sweep> sweep, size_t index, std::string address,
                            Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  asio::steady_timer limit(executor, deadline);
  limit.async_wait([socket](boost::system::error_code ec) {
    if (!ec) socket->close(ec);
  });
  boost::system::error_code ec = co_await connect_backend(*socket, address, deadline);
  limit.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  sweep->connected[index] = !ec && Clock::now() < deadline;
  if (--sweep->pending == 0) sweep->all_done.cancel();
}

}  // namespace

asio::awaitable<void> recovery_sweep(Registry& registry) {
  const std::vector<FailedBackend> failed = registry.failed_backends();
  if (failed.empty()) co_return;

  auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + kProbeLimit;
  auto sweep = std::make_shared<Sweep>(executor, failed.size(), deadline);
  for (size_t i = 0; i < failed.size(); ++i) {
    spawn(executor, probe(sweep, i, failed[i].address, deadline));
  }
  if (sweep->pending > 0) {
    co_await sweep->all_done.async_wait(kUseTuple);
  }

  std::vector<FailedBackend> reachable;
  for (size_t i = 0; i < failed.size(); ++i) {
    if (sweep->connected[i]) reachable.push_back(failed[i]);
  }
  for (const std::string& address : registry.mark_online(reachable)) {
    console::print("Backend(" + quote(address) + ") online!\n");
  }
}

asio::awaitable<void> recovery_loop(Registry& registry) {
  TaskCount task;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    pause.expires_after(kSweepPause);
    co_await pause.async_wait(kUseTuple);
    co_await recovery_sweep(registry);
  }
}
