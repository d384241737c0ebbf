#pragma once
// One client connection from its accept until its relay starts: the
// least-loaded online backend is leased and connected to; a connect that
// fails marks that backend failed and the next one is tried. Which backend,
// failover, the messages, the lease and the rule that a local shortage is
// nobody's fault live here once; the I/O engines derive from this class and
// supply only how a connect and then the relay move.
#include <functional>
#include <optional>
#include <vector>

#include <boost/system/error_code.hpp>

#include "backends/registry.h"
#include "common/proxy_counters.h"
#include "common/task_count.h"
#include "net/name_lookup.h"
#include "net/resolver.h"
#include "net/unique_fd.h"

// Counts a relay as open for as long as it lives.
class OpenRelay {
 public:
  OpenRelay() { proxy_counters().add(kRelaysOpen, 1); }
  ~OpenRelay() { proxy_counters().add(kRelaysOpen, -1); }
  OpenRelay(const OpenRelay&) = delete;
  OpenRelay& operator=(const OpenRelay&) = delete;
};

class ClientSession {
 public:
  ClientSession(UniqueFd client, Registry& registry);
  virtual ~ClientSession() = default;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Leases a backend and starts connecting to it.
  void start();

 protected:
  // The engine reports how the connect it started ended: 0 or an errno value.
  void connect_done(int error);

  // Connects `backend_`, a fresh non-blocking socket, to `address`, and
  // calls connect_done() when the connect has ended. The session keeps
  // `address` until then.
  virtual void start_connect(const SocketAddress& address) = 0;

  // Runs `work` on this session's loop; called from a lookup thread.
  virtual void post(std::function<void()> work) = 0;

  // The backend is connected: relay between client_ and backend_ until
  // both directions end, then give lease_ back.
  virtual void start_relay() = 0;

  // The client was turned away and closed; nothing of the session is used
  // any more and the engine may free it.
  virtual void finished() = 0;

  UniqueFd client_;
  UniqueFd backend_;
  ConnLease lease_;

 private:
  void resolved(Resolution resolution);
  void connect_next();
  void give_up(const boost::system::error_code& error);

  // Why a client is turned away without a relay.
  enum class Refusal {
    kNoBackendOnline,
    kLocalShortage,  // this host ran out of something; the backend is not to blame
  };
  void refuse(Refusal refusal, const boost::system::error_code& error = {});
  std::string refusal_message(Refusal refusal, const boost::system::error_code& error) const;

  Registry& registry_;
  std::vector<SocketAddress> addresses_;
  size_t next_address_ = 0;
  // The session counts as a task while it chooses and connects.
  std::optional<TaskCount> task_{std::in_place};
  std::optional<OpenRelay> open_relay_;
};
