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
  // What each loop is asked from other threads, posted to it.
  struct LoopRequests {
    std::function<void()> stop_accepting;
    std::function<void()> look_again_for_clients;
    std::function<bool()> accepting;
  };

  // Every loop stops accepting and closes its listener, so that another
  // process may take the port; connections already accepted go on.
  // Callable from any thread.
  void stop_accepting();

  // True until every loop has closed its listener after stop_accepting:
  // until then a loop may still start a client it had accepted.
  bool still_accepting() const;

  // Every loop accepts afresh, taking any client already queued: after an
  // upgrade, the process before may have taken the wake-up of one as it
  // stopped accepting. Callable from any thread.
  void look_again_for_clients();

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
  // Called by each loop as it starts.
  void loop_started(LoopRequests requests);
  void wait_for_loops(size_t count);

  mutable std::mutex mutex_;
  std::condition_variable started_;
  std::vector<UniqueFd> listener_copies_;
  std::vector<LoopRequests> loops_;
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
