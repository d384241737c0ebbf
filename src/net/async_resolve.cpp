/*
 * Bridges the callback-based resolver pool to a coroutine. The lookup's outcome, or a refusal, is
 * posted back to the calling coroutine's executor, so the coroutine resumes on its own event loop
 * rather than on a resolver thread.
 */
#include "net/async_resolve.h"

#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

asio::awaitable<Resolution> async_resolve(std::string host, std::string port,
                                          LookupPriority priority, LookupDeadline start_by) {
  // Counted as work, so that the loop keeps running while the lookup does.
  auto executor = asio::prefer(co_await asio::this_coro::executor,
                               asio::execution::outstanding_work.tracked);
  auto initiate = [&](auto handler) {
    // The completion handler is held behind a shared pointer so that the copyable `deliver` lambda
    // can carry it to whichever thread finishes the lookup.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto deliver = [executor, shared](Resolution outcome) {
      asio::post(executor, [shared, outcome = std::move(outcome)]() mutable {
        (*shared)(std::move(outcome));
      });
    };
    // A value that tests true is a refusal: it completes the wait as a Resolution holding that
    // error and no addresses.
    if (auto refused = resolve(std::move(host), std::move(port), deliver, priority, start_by)) {
      deliver({refused, {}});
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Resolution)>(
      initiate, asio::use_awaitable);
}
