#include "main/start_up.h"

#include "main/drain.h"

#include <csignal>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "admin/admin_service.h"
#include "backends/health_loop.h"
#include "backends/recovery.h"
#include "common/console.h"
#include "common/sharded_counters.h"
#include "net/inherited_sockets.h"
#include "net/listener.h"
#include "net/spawn.h"
#include "proxy/proxy_service.h"

namespace {

// As MELZO_IO names it.
std::string data_path_name(IoEngine engine) {
  return engine == IoEngine::kIoUring ? "io_uring" : "epoll";
}

// Every listener handed over keeps an event loop of its own, so that none
// closes with clients in its backlog; where this process may use more
// cores, more listeners join their group.
SharedListeners proxy_listeners(int64_t port, std::optional<TakenOver>& taken_over) {
  if (!taken_over) return open_shared_listeners(port, usable_cores());
  SharedListeners listeners{std::move(taken_over->proxy_listeners), {}};
  const size_t inherited = listeners.sockets.size();
  if (inherited >= usable_cores()) return listeners;
  SharedListeners more =
      open_group_members(*listening_port(listeners.sockets.front().get()), usable_cores() - inherited);
  for (UniqueFd& socket : more.sockets) listeners.sockets.push_back(std::move(socket));
  return listeners;
}

}  // namespace

void run_server(const Environment& environment, int64_t proxy_port, int64_t admin_port,
                Registry& registry, Succession succession) {
  console::println({"Starting server on port ", std::to_string(proxy_port)});
  // Backends online at start are in service at once; those that turn
  // online later, from the first sweep on, start slowly.
  if (environment.slow_start) registry.start_slowly(*environment.slow_start);
  // The admin service and the recovery loop share one Asio loop on this
  // thread, from services.run() on; the data path has loops of its own.
  boost::asio::io_context services(1);
  // Caught before the port listens, so that a SIGTERM or SIGUSR2 sent as
  // soon as a client could connect drains it or hands it over rather than
  // ending the process.
  std::optional<boost::asio::signal_set> terminate;
  if (environment.drain_timeout) terminate.emplace(services, SIGTERM);
  std::optional<boost::asio::signal_set> upgrade;
  if (environment.upgrade) upgrade.emplace(services, SIGUSR2);
  std::optional<TakenOver>& taken_over = succession.taken_over;
  SharedListeners listeners = proxy_listeners(proxy_port, taken_over);
  if (listeners.sockets.empty()) {
    console::println({"Could not listen on port:", listeners.error});
    return;
  }
  ChosenEngine engine = choose_io_engine(environment.io, listeners.sockets.size());
  AdminGate admin(services.get_executor());
  UniqueFd admin_listener = taken_over ? std::move(taken_over->admin_listener) : UniqueFd();
  spawn(services, serve_admin(environment.token, admin_port, registry, data_path_name(engine.engine), admin,
                              std::move(admin_listener)));
  spawn(services, recovery_loop(registry, environment.health));
  if (environment.health) spawn(services, health_loop(registry, *environment.health));
  DataPath& data_path = start_proxy(std::move(listeners.sockets), registry, std::move(engine),
                                    environment.proxy, environment.upgrade);
  if (taken_over) spawn(services, pick_up_clients_left_queued(data_path));
  if (environment.drain_timeout) spawn(services, drain_on_sigterm(*terminate, *environment.drain_timeout, data_path));
  if (environment.upgrade) {
    spawn(services, upgrade_on_sigusr2(*upgrade, {std::move(succession.command_line), registry, data_path,
                                                 admin, environment.drain_timeout}));
  }
  // Posted after the admin service has begun to listen and SIGUSR2 is
  // caught, so that whoever is told may send it at once.
  boost::asio::post(services, [&taken_over] { say_serving(taken_over); });
  auto work = boost::asio::make_work_guard(services);
  services.run();
}
