#include "main/start_up.h"

#include "main/drain.h"
#include <boost/asio/io_context.hpp>

#include "admin/admin_service.h"
#include "backends/recovery.h"
#include "common/console.h"
#include "common/sharded_counters.h"
#include "net/listener.h"
#include "net/spawn.h"
#include "proxy/proxy_service.h"

namespace {

// As MELZO_IO names it.
std::string data_path_name(IoEngine engine) {
  return engine == IoEngine::kIoUring ? "io_uring" : "epoll";
}

}  // namespace

void run_server(const Environment& environment, int64_t proxy_port, int64_t admin_port,
                Registry& registry) {
  console::println({"Starting server on port ", std::to_string(proxy_port)});
  SharedListeners listeners = open_shared_listeners(proxy_port, usable_cores());
  if (listeners.sockets.empty()) {
    console::println({"Could not listen on port:", listeners.error});
    return;
  }
  ChosenEngine engine = choose_io_engine(environment.io, listeners.sockets.size());
  // The admin service and the recovery loop share one Asio loop on this
  // thread, from services.run() on; the data path has loops of its own.
  boost::asio::io_context services(1);
  spawn(services, serve_admin(environment.token, admin_port, registry, data_path_name(engine.engine)));
  spawn(services, recovery_loop(registry));
  DataPath& data_path = start_proxy(std::move(listeners.sockets), registry, std::move(engine), environment.proxy);
  if (environment.drain_timeout) spawn(services, drain_on_sigterm(*environment.drain_timeout, data_path));
  auto work = boost::asio::make_work_guard(services);
  services.run();
}
