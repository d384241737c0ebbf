#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "net/unique_fd.h"
#include "proxy/io_engine.h"
#include "proxy/session/proxy_settings.h"

class Registry;

// The data path once started: event loops that accept, connect and relay
// for the rest of the process's life.
class DataPath {
 public:
  // Every loop stops accepting and closes its listener, so that another
  // process may take the port; connections already accepted go on.
  // Callable from any thread.
  void stop_accepting();

  // Descriptors of the loops' listening sockets, to hand to another
  // process; kept only where start_proxy was asked to, until the stop.
  std::vector<int> listeners() const;

  // Connections accepted that have not ended: relays, and clients still
  // reaching a backend. A connect carried on after its client left is not
  // one.
  static int64_t open_connections();

 private:
  friend DataPath& start_proxy(std::vector<UniqueFd>, Registry&, ChosenEngine, const ProxySettings&,
                               bool);
  // Called by each loop as it starts, with what asks it to stop accepting.
  void loop_started(std::function<void()> stop_accepting);
  void wait_for_loops(size_t count);

  mutable std::mutex mutex_;
  std::condition_variable started_;
  std::vector<UniqueFd> listener_copies_;
  std::vector<std::function<void()>> stoppers_;
  bool stopped_ = false;
};

// Starts one event loop of the data path per listener, each on a thread of
// its own, accepting, connecting and relaying with `engine` as `settings`
// say, on its rings when the engine is io_uring. `settings` must outlive the
// process's loops. Returns once every loop has taken its ring or made its
// epoll set, so that the descriptors the process holds at rest are all open
// before the admin port opens. With `keep_listeners`, the listeners stay at
// hand for an upgrade.
DataPath& start_proxy(std::vector<UniqueFd> listeners, Registry& registry, ChosenEngine engine,
                      const ProxySettings& settings, bool keep_listeners = false);
