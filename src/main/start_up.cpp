#include "main/start_up.h"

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

void run_server(const std::string& token, int64_t proxy_port, int64_t admin_port,
                IoRequest io_request, Registry& registry) {
  console::println({"Starting server on port ", std::to_string(proxy_port)});
  SharedListeners listeners = open_shared_listeners(proxy_port, usable_cores());
  if (listeners.sockets.empty()) {
    console::println({"Could not listen on port:", listeners.error});
    return;
  }
  const IoEngine engine = choose_io_engine(io_request);
  // The admin service and the recovery loop share one Asio loop on this
  // thread, from services.run() on; the data path has loops of its own.
  boost::asio::io_context services(1);
  spawn(services, serve_admin(token, admin_port, registry, data_path_name(engine)));
  spawn(services, recovery_loop(registry));
  start_proxy(std::move(listeners.sockets), registry, engine);
  auto work = boost::asio::make_work_guard(services);
  services.run();
}
