#include "proxy/proxy_service.h"

#include <exception>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>

#include "common/console.h"
#include "common/sharded_counters.h"
#include "proxy/epoll_connection.h"
#include "proxy/epoll_loop.h"
#include "proxy/uring_connection.h"
#include "proxy/uring_loop.h"

namespace {

// A ring belongs to the thread that submits to it, so each loop is made on
// its own thread. Every client it accepts becomes a connection of the
// loop's engine.
template <typename Loop, typename Connection>
void run_loop(size_t index, UniqueFd listener, Registry& registry) {
  claim_thread_shard(index);
  try {
    Loop loop(std::move(listener));
    loop.run([&registry, &loop](UniqueFd client) { Connection::accept(std::move(client), registry, loop); });
  } catch (const std::exception& failure) {
    console::fatal(std::string("Could not start an event loop: ") + failure.what());
  }
}

}  // namespace

void start_proxy(std::vector<UniqueFd> listeners, Registry& registry, IoEngine engine) {
  for (size_t index = 0; index < listeners.size(); ++index) {
    // Accepted connections inherit no-delay from their listener.
    const int on = 1;
    setsockopt(listeners[index].get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(engine == IoEngine::kIoUring ? run_loop<UringLoop, UringConnection>
                                             : run_loop<EpollLoop, EpollConnection>,
                index,
                std::move(listeners[index]), std::ref(registry))
        .detach();
  }
}
