#pragma once
// One client connection, from its accept to the end of its relay: the
// least-loaded online backend is leased and connected to; a connect that
// fails marks that backend failed and the next one is tried; once connected,
// the relay carries both directions. Which backend, failover, the messages,
// the lease, the rule that a local shortage is nobody's fault, what becomes
// of a client that leaves while its backend is still being reached, and the
// operator's time limits live here once. Each I/O engine derives from this
// class and supplies only how a connect is made, how the client is watched
// and closed, and how the relay's operations are carried out.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "backends/registry.h"
#include "common/proxy_counters.h"
#include "common/task_count.h"
#include "net/name_lookup.h"
#include "net/resolver.h"
#include "net/unique_fd.h"
#include "proxy/session/access_line.h"
#include "proxy/loop/log_writer.h"
#include "proxy/session/client_header.h"
#include "proxy/loop/orphaned_connect.h"
#include "proxy/session/proxy_settings.h"
#include "proxy/relay/relay.h"
#include "proxy/relay/relay_io.h"
#include "proxy/loop/timer_wheel.h"

// How long a client waits for its backend before what it does counts: one
// that resets, or ends its stream before sending a byte, after that has
// given up waiting. Reaching a backend takes far less, so a client whose
// backend answers at once is relayed whatever it did meanwhile.
inline constexpr std::chrono::milliseconds kClientPatience{200};

// Counts one of `counter` for as long as it lives.
template <ProxyCounter counter>
class Counted {
 public:
  Counted() { proxy_counters().add(counter, 1); }
  ~Counted() { proxy_counters().add(counter, -1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

class ClientSession {
 public:
  // `timers`, `settings` and `access_log` outlive the session.
  ClientSession(UniqueFd client, Registry& registry, RelayIo& io, TimerWheel& timers,
                const ProxySettings& settings, LogWriter* access_log = nullptr);
  // A relay that has ended is logged as the session goes.
  virtual ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Leases a backend and starts reaching it, once the client's PROXY
  // header, when one is asked for, has been read.
  void start();

  // Nothing is left to do: the relay has ended, or no relay came about.
  // The engine frees the session once none of its operations is under way.
  bool over() const { return phase_ == Phase::kOver || (relay_ && relay_->ended()); }

 protected:
  // The one way a connection goes, on either engine, and the last thing
  // the engine does after every event it hands on: once the session is
  // over, the engine lets go of what it still has under way, and the
  // session is freed when nothing is left. `this` may be gone after it.
  void retire();

  // Retired: freed, or to be freed after the loop's turn, since one of the
  // turn's events may still name it.
  bool retired() const { return retired_; }

  // The engine reports how the connect it started ended: 0 or an errno value.
  void connect_done(int error);

  // What the engine saw of the client while its backend is being reached.
  enum class ClientSignal {
    kReset,        // an error or a hang-up on its connection
    kEndOfStream,  // it ended its stream, perhaps after some bytes
  };
  void client_signalled(ClientSignal signal);

  // The client's PROXY header is still to come whole.
  bool awaiting_header() const { return phase_ == Phase::kReadingHeader; }
  // The engine saw the client send more, or end or break its connection,
  // while its header was awaited.
  void client_readable();

  // The client waits for its backend: it waits in the queue for a
  // backend below its cap, a name is looked up or a connect is under way.
  bool reaching_backend() const {
    return phase_ == Phase::kQueued || phase_ == Phase::kResolving || phase_ == Phase::kConnecting;
  }

  // Connects `backend_`, a fresh non-blocking socket, to `address`, and
  // calls connect_done() when the connect has ended. The session keeps
  // `address` until then.
  virtual void start_connect(const SocketAddress& address) = 0;

  // Gives up the connect under way; true when connect_done() is still to
  // come for it.
  virtual bool stop_connect() = 0;

  // While its PROXY header is awaited, the client is watched until it sends
  // more, or ends or breaks its connection; that comes back once, through
  // client_readable(). An error is a local shortage.
  virtual boost::system::error_code await_client() = 0;

  // Runs `work` on this session's loop; called from a lookup thread.
  virtual void post(std::function<void()> work) = 0;

  // From kClientPatience on, while its backend is reached, the client is
  // watched: what it does comes back through client_signalled(). An error
  // is a local shortage.
  virtual boost::system::error_code watch_client() = 0;

  // The backend is connected: whatever the relay needs of the engine first.
  // An error is a local shortage.
  virtual boost::system::error_code prepare_relay() = 0;

  // Closes client_ at once.
  virtual void close_client() = 0;

  // A timer of the session has run: the engine takes up what the session
  // asked of it meanwhile, as after any result it delivers.
  virtual void resume() = 0;

  // The session is over: ends what the engine still has under way for it;
  // true once nothing is left, and the session may be freed.
  virtual bool let_go() = 0;

  // Frees the session, now or after the loop's turn.
  virtual void free_session() = 0;

  UniqueFd client_;
  UniqueFd backend_;
  ConnLease lease_;
  std::optional<Relay> relay_;

 private:
  enum class Phase : uint8_t { kReadingHeader, kChoosing, kQueued, kResolving, kConnecting, kRelaying, kOver };

  // One timer serves every deadline of the session, the earliest first: the
  // client's patience and the connect's time limit while the backend is
  // reached, the idle limit while relaying.
  class Deadlines final : public Timer {
   public:
    explicit Deadlines(ClientSession& session) : session_(session) {}
    void expired() override { session_.deadline_passed(); }

   private:
    ClientSession& session_;
  };

  bool take_header();
  // The place of a client that waits in the registry's queue while every
  // backend is at its cap.
  class QueuePlace final : public LeaseWaiter {
   public:
    explicit QueuePlace(ClientSession& session) : session_(session) {}
    // Carried over to the session's own loop.
    void granted(ConnLease lease) override;

   private:
    ClientSession& session_;
  };
  void wait_in_queue();
  void turn_came(ConnLease lease);
  void queue_timed_out();

  void reach_leased();
  void resolved(Resolution resolution);
  void connect_next();
  void start_relay();
  // The words for an end, each for one idea: a backend that cannot be
  // reached is failed and the next one tried (try_next_backend); a client
  // that gave up waiting is let go (let_client_go); one that cannot be
  // served is refused with a message (refuse); a session with no relay
  // ends (end_without_relay); an over session is retired (retire); a relay
  // or a direction is stopped from outside and then ends.
  void try_next_backend(const boost::system::error_code& error);
  void let_client_go();
  void end_without_relay();
  void deadline_passed();
  void connect_timed_out();
  void check_idle();
  void schedule_deadlines();
  uint64_t ticks(std::chrono::milliseconds length) const;

  // Why a client is turned away without a relay.
  enum class Refusal {
    kNoBackendOnline,
    kLocalShortage,  // this host ran out of something; the backend is not to blame
    // The client's PROXY header was not what was asked for, did not come
    // whole, or not in time; no backend was chosen.
    kProxyHeaderInvalid,
    kProxyHeaderMissing,
    kProxyHeaderLate,
    kQueueFull,      // every backend was at its cap, and the queue full
    kQueueTimedOut,  // no backend came below its cap in the queue's time
  };
  void refuse(Refusal refusal, const boost::system::error_code& error = {});
  std::string refusal_message(Refusal refusal, const boost::system::error_code& error) const;

  // What the access log tells of the session, noted only while it is on.
  struct AccessNotes {
    LogWriter& log;
    std::chrono::system_clock::time_point start;
    std::chrono::steady_clock::time_point began;
    ClientAddress client;
    std::vector<std::string> tried;
  };
  void note_tried();
  void log_access(std::string_view end, std::string_view refusal = {});

  Registry& registry_;
  RelayIo& io_;
  TimerWheel& timers_;
  const ProxySettings& settings_;
  // Only while the log is on, so that an idle relay without it holds no
  // more than a pointer for it.
  std::unique_ptr<AccessNotes> access_notes_;
  Deadlines deadlines_{*this};
  // Only while a client's PROXY header is asked for, until its relay starts.
  std::unique_ptr<ClientHeader> header_;
  uint64_t header_expires_ = 0;   // a tick
  uint64_t patience_ends_ = 0;    // a tick, or 0 once it counts
  uint64_t connect_expires_ = 0;  // a tick, or 0 without a connect limit
  QueuePlace queue_place_{*this};
  uint64_t queue_expires_ = 0;  // a tick, while the client waits in the queue
  // What both peers had acknowledged when the relay last seemed idle, and
  // whether bytes were still on their way to either.
  uint64_t acknowledged_at_last_look_ = 0;
  Phase phase_ = Phase::kChoosing;
  bool client_gone_ = false;  // it left before its backend was reached
  bool timed_out_ = false;    // the connect under way was given up at its limit
  bool pending_at_last_look_ = false;
  bool retired_ = false;
  std::vector<SocketAddress> addresses_;
  size_t next_address_ = 0;
  // An orphaned connect goes on after the client left, for the backend's
  // sake; otherwise nobody waits for the outcome.
  std::optional<OrphanedConnect> orphan_;
  // The session counts as a task while it chooses and connects.
  std::optional<TaskCount> task_{std::in_place};
  // Until the client's connection ends, or the client leaves: what a drain
  // waits for. An orphaned connect has no client to wait for.
  std::optional<Counted<kConnectionsOpen>> open_connection_{std::in_place};
  std::optional<Counted<kRelaysOpen>> open_relay_;
};
