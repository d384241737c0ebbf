#include "main/drain.h"

#include <csignal>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/console.h"
#include "common/proxy_counters.h"
#include "main/first_process.h"
#include "net/use_tuple.h"
#include "proxy/proxy_service.h"

namespace {

// How often the end of the last relay is looked for.
constexpr std::chrono::milliseconds kCheckEvery{50};

}  // namespace

boost::asio::awaitable<void> drain_on_sigterm(boost::asio::signal_set& terminate, std::chrono::milliseconds limit,
                                             DataPath& data_path) {
  co_await terminate.async_wait(kUseTuple);
  // The next SIGTERM ends the process at once, as without a drain.
  terminate.clear();
  restore_stop_action(SIGTERM);
  co_await drain_and_exit(limit, data_path);
}

boost::asio::awaitable<void> drain_and_exit(std::optional<std::chrono::milliseconds> limit,
                                            DataPath& data_path) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  data_path.stop_accepting();
  if (!limit) console::finish(0);
  proxy_counters().add(kDraining, 1);
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  // A client a loop accepted as it was told to stop is counted once that
  // loop has closed its listener.
  while ((data_path.still_accepting() || DataPath::open_connections() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(kCheckEvery);
    co_await tick.async_wait(kUseTuple);
  }
  console::finish(0);
}
