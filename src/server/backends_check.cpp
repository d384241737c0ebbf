#include "server/backends_check.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backends/fail_back.h"
#include "common/tasks.h"

namespace asio = boost::asio;

// Runs for the life of the process, with the TaskCount held as long as the coroutine lives. The
// timer is armed again only after FailBack returns, so a slow sweep pushes the next one back.
asio::awaitable<void> BackendsCheck(Backends& backends) {
  TaskCount task;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    pause.expires_after(std::chrono::seconds(10));
    co_await pause.async_wait(asio::use_awaitable);
    co_await FailBack(backends);
  }
}
