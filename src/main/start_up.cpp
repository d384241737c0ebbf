#include "main/start_up.h"

#include "admin/admin_service.h"
#include "backends/recovery.h"
#include "common/console.h"
#include "net/event_loops.h"
#include "net/listener.h"
#include "net/spawn.h"
#include "proxy/proxy_service.h"

void run_server(const std::string& token, int64_t proxy_port, int64_t admin_port,
                Registry& registry) {
  EventLoops loops(usable_cores());
  spawn(loops.first(), serve_admin(token, admin_port, registry));

  console::println({"Starting server on port ", std::to_string(proxy_port)});
  Listener listener = open_listener(loops.first(), proxy_port);
  if (!listener.acceptor) {
    console::println({"Could not listen on port:", listener.error});
    return;
  }
  spawn(loops.first(), recovery_loop(registry));
  start_proxy(loops, std::move(*listener.acceptor), registry);
  loops.run();
}
