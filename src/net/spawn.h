#pragma once
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

// Starts a task that nobody waits for. A fault escaping it is not swallowed:
// it ends the process, as an uncaught fault should.
template <typename Executor, typename Awaitable>
void spawn(Executor&& executor, Awaitable&& task) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Awaitable>(task),
                        [](std::exception_ptr fault) {
                          if (fault) std::rethrow_exception(fault);
                        });
}
