#include "proxy/proxy_service.h"

#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>
#include <unistd.h>

#include "common/console.h"
#include "common/proxy_counters.h"
#include "common/sharded_counters.h"
#include "proxy/epoll/epoll_connection.h"
#include "proxy/epoll/epoll_loop.h"
#include "proxy/uring/uring_connection.h"
#include "proxy/uring/uring_loop.h"
#include "proxy/loop/descriptor_room.h"
#include "proxy/loop/loop_balance.h"

namespace {

// A ring belongs to the thread that submits to it, so each loop is made on
// its own thread, from `parts` made before (a loop's rings). Every client it
// accepts becomes a connection of the loop's engine.
template <typename Loop, typename Connection, typename... Parts>
void run_loop(size_t index, UniqueFd listener, Registry& registry, const ProxySettings& settings,
              const LogStream* access_log, DataPath& data_path,
              void (DataPath::*started)(DataPath::LoopRequests), Parts... parts) {
  // Loops beyond the cores (listeners inherited from a process with more)
  // share the shards, whose adds are atomic.
  claim_thread_shard(index % usable_cores());
  try {
    Loop loop(std::move(listener), std::move(parts)..., access_log);
    (data_path.*started)({[&loop] { loop.post([&loop] { loop.stop_accepting(); }); },
                          [&loop] { loop.post([&loop] { loop.look_again_for_clients(); }); },
                          [&loop] { return loop.accepting(); }});
    if (index < usable_cores()) {
      join_loop_balance(index, [&loop](std::shared_ptr<HandedClient> client) { loop.hand_in(std::move(client)); });
    }
    loop.run([&](UniqueFd client) { Connection::accept(std::move(client), registry, loop, settings); });
  } catch (const std::exception& failure) {
    console::fatal(std::string("Could not start an event loop: ") + failure.what());
  }
}

// The stream the access log goes to, opened once for every loop; never
// closed, as the loops outlive main.
const LogStream* open_access_log(AccessLog log) {
  if (log == AccessLog::kOff) return nullptr;
  access_log_counts().add(kAccessLogOn, 1);
  return new LogStream(open_log_stream(log == AccessLog::kStdout ? STDOUT_FILENO : STDERR_FILENO));
}

}  // namespace

void DataPath::stop_accepting() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  listener_copies_.clear();
  for (const LoopRequests& loop : loops_) loop.stop_accepting();
}

bool DataPath::still_accepting() const {
  std::lock_guard lock(mutex_);
  for (const LoopRequests& loop : loops_) {
    if (loop.accepting()) return true;
  }
  return false;
}

void DataPath::look_again_for_clients() {
  std::lock_guard lock(mutex_);
  for (const LoopRequests& loop : loops_) loop.look_again_for_clients();
}

std::vector<int> DataPath::listeners() const {
  std::lock_guard lock(mutex_);
  std::vector<int> descriptors;
  for (const UniqueFd& copy : listener_copies_) descriptors.push_back(copy.get());
  return descriptors;
}

void DataPath::loop_started(LoopRequests requests) {
  std::lock_guard lock(mutex_);
  // A loop that starts after the stop stops at once.
  if (stopped_) requests.stop_accepting();
  loops_.push_back(std::move(requests));
  started_.notify_all();
}

void DataPath::wait_for_loops(size_t count) {
  std::unique_lock lock(mutex_);
  started_.wait(lock, [&] { return loops_.size() == count; });
}

// A client handed from one loop to another counts until it starts there.
int64_t DataPath::open_connections() { return proxy_counters().sum(kConnectionsOpen) + clients_in_hand(); }

DataPath& start_proxy(std::vector<UniqueFd> listeners, Registry& registry, ChosenEngine engine,
                      const ProxySettings& settings, bool keep_listeners) {
  // Never destroyed: the loops outlive main.
  auto* data_path = new DataPath;
  const LogStream* access_log = open_access_log(settings.access_log);
  if (settings.accept_proxy) proxy_header_counts().add(kProxyHeadersAsked, 1);
  set_descriptor_budget();
  for (size_t index = 0; index < listeners.size(); ++index) {
    if (keep_listeners) {
      data_path->listener_copies_.emplace_back(fcntl(listeners[index].get(), F_DUPFD_CLOEXEC, 0));
    }
    // Accepted connections inherit no-delay from their listener.
    const int on = 1;
    setsockopt(listeners[index].get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (engine.engine == IoEngine::kIoUring) {
      std::thread(run_loop<UringLoop, UringConnection, std::unique_ptr<UringRings>>, index,
                  std::move(listeners[index]), std::ref(registry), std::cref(settings), access_log,
                  std::ref(*data_path), &DataPath::loop_started, std::move(engine.rings[index]))
          .detach();
    } else {
      std::thread(run_loop<EpollLoop, EpollConnection>, index, std::move(listeners[index]),
                  std::ref(registry), std::cref(settings), access_log, std::ref(*data_path),
                  &DataPath::loop_started)
          .detach();
    }
  }
  data_path->wait_for_loops(listeners.size());
  return *data_path;
}
