#pragma once
// One client connection, from its accept to the end of its relay: the
// least-loaded online backend is leased and connected to; a connect that
// fails marks that backend failed and the next one is tried; once connected,
// the relay carries both directions. Which backend, failover, the messages,
// the lease, the rule that a local shortage is nobody's fault, and what
// becomes of a client that leaves while its backend is still being reached
// live here once. Each I/O engine derives from this class and supplies only
// how a connect is made, how the client is watched and closed, and how the
// relay's operations are carried out.
#include <chrono>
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
#include "proxy/orphaned_connect.h"
#include "proxy/relay.h"
#include "proxy/relay_io.h"

// How long a client waits for its backend before what it does counts: one
// that resets, or ends its stream before sending a byte, after that has
// given up waiting. Reaching a backend takes far less, so a client whose
// backend answers at once is relayed whatever it did meanwhile.
inline constexpr std::chrono::milliseconds kClientPatience{200};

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
  ClientSession(UniqueFd client, Registry& registry, RelayIo& io);
  virtual ~ClientSession() = default;
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Leases a backend and starts reaching it.
  void start();

  // Nothing is left to do: the relay has ended, or no relay came about.
  // The engine frees the session once none of its operations is under way.
  bool over() const { return phase_ == Phase::kOver || (relay_ && relay_->ended()); }

 protected:
  // The engine reports how the connect it started ended: 0 or an errno value.
  void connect_done(int error);

  // What the engine saw of the client while its backend is being reached.
  enum class ClientSignal {
    kReset,        // an error or a hang-up on its connection
    kEndOfStream,  // it ended its stream, perhaps after some bytes
  };
  void client_signalled(ClientSignal signal);

  // The client waits for its backend: a name is looked up or a connect is
  // under way.
  bool reaching_backend() const { return phase_ == Phase::kResolving || phase_ == Phase::kConnecting; }

  // Connects `backend_`, a fresh non-blocking socket, to `address`, and
  // calls connect_done() when the connect has ended. The session keeps
  // `address` until then.
  virtual void start_connect(const SocketAddress& address) = 0;

  // Gives up the connect under way; true when connect_done() is still to
  // come for it.
  virtual bool stop_connect() = 0;

  // Runs `work` on this session's loop; called from a lookup thread.
  virtual void post(std::function<void()> work) = 0;

  // Watches the client while its backend is reached, from kClientPatience
  // on, reporting what it does through client_signalled(). An error is a
  // local shortage.
  virtual boost::system::error_code watch_client() = 0;

  // Closes client_ at once.
  virtual void close_client() = 0;

  UniqueFd client_;
  UniqueFd backend_;
  ConnLease lease_;
  std::optional<Relay> relay_;

 private:
  enum class Phase { kChoosing, kResolving, kConnecting, kRelaying, kOver };

  void resolved(Resolution resolution);
  void connect_next();
  void give_up(const boost::system::error_code& error);
  void client_left();
  void end_without_relay();

  // Why a client is turned away without a relay.
  enum class Refusal {
    kNoBackendOnline,
    kLocalShortage,  // this host ran out of something; the backend is not to blame
  };
  void refuse(Refusal refusal, const boost::system::error_code& error = {});
  std::string refusal_message(Refusal refusal, const boost::system::error_code& error) const;

  Registry& registry_;
  RelayIo& io_;
  Phase phase_ = Phase::kChoosing;
  std::vector<SocketAddress> addresses_;
  size_t next_address_ = 0;
  // The client left before its backend was reached. An orphaned connect goes
  // on for the backend's sake; otherwise nobody waits for the outcome.
  bool client_watched_ = false;
  bool client_gone_ = false;
  std::optional<OrphanedConnect> orphan_;
  // The session counts as a task while it chooses and connects.
  std::optional<TaskCount> task_{std::in_place};
  std::optional<OpenRelay> open_relay_;
};
