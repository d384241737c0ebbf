/*
 * Bounds concurrent probes by the descriptor limit. A spawner waits for a free place by sleeping
 * on a timer that every ending probe cancels.
 */
#include "backends/probe_bound.h"

#include <algorithm>
#include <sys/resource.h>

#include "net/use_tuple.h"

namespace {

constexpr rlim_t kDescriptorShare = 4;

}  // namespace

size_t probes_at_once() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A limit of 1024 gives 256; a limit below 4 still allows one.
  return std::max<rlim_t>(limit.rlim_cur / kDescriptorShare, 1);
}

ProbesUnderWay::ProbesUnderWay(const boost::asio::any_io_executor& executor)
    : changed_(executor, boost::asio::steady_timer::time_point::max()) {}

void ProbesUnderWay::end() {
  --count_;
  changed_.cancel();
}

boost::asio::awaitable<void> ProbesUnderWay::wait_until_fewer_than(size_t bound) {
  while (count_ >= bound) co_await changed_.async_wait(kUseTuple);
}
