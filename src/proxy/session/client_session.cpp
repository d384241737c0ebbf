#include "proxy/session/client_session.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "common/console.h"
#include "common/error_text.h"
#include "common/quote.h"
#include "net/delivery.h"
#include "net/host_port.h"
#include "net/resource_exhaustion.h"
#include "proxy/session/proxy_header.h"

using boost::system::error_code;

namespace {

error_code system_error(int error) { return {error, boost::system::system_category()}; }

// A non-blocking socket with no-delay, so relays pass small writes on at
// once. (Keep-alive stays off, as Linux makes every socket, so a relay lives
// exactly as long as its peers keep it.)
UniqueFd open_backend_socket(int family, error_code& ec) {
  UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    ec = system_error(errno);
    return socket;
  }
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

// Whether bytes wait to be read on `fd`, ahead of any end of stream.
bool has_bytes_waiting(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Whether the connect under way on `fd` has an outcome: connected, or
// failed. A loop held up past the connect's limit may not yet have taken up
// an outcome that came in time.
bool connect_has_ended(int fd) {
  pollfd socket{fd, POLLOUT, 0};
  return ::poll(&socket, 1, 0) > 0;
}

// The PROXY protocol header for the client on `fd`: where it came from and
// which of this host's addresses it reached.
sockaddr_storage peer_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) address.ss_family = AF_UNSPEC;
  return address;
}

// A front balancer's header, when it named them, tells the client and the
// address it reached; otherwise the client is the connection's own peer.
std::string header_for_client(ProxyProtocol version, int fd, const ClientHeader* told) {
  if (told && told->source() && told->destination()) {
    return proxy_header(version, *told->source(), *told->destination());
  }
  sockaddr_storage source{}, destination{};
  socklen_t source_length = sizeof source, destination_length = sizeof destination;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&source), &source_length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&destination), &destination_length) != 0) {
    return proxy_header(version, {}, {});
  }
  return proxy_header(version, source, destination);
}

// How each refusal is counted, and named in the metrics and the access log,
// in the order of ClientSession::Refusal.
struct RefusalKind {
  void (*count)();
  std::string_view name;
};
constexpr RefusalKind kRefusals[] = {
    {[] { proxy_counters().add(kRefusedNoBackend, 1); }, "no_backend_online"},
    {[] { proxy_counters().add(kRefusedLocalShortage, 1); }, "local_shortage"},
    {[] { proxy_header_counts().add(kProxyHeaderInvalid, 1); }, "proxy_header_invalid"},
    {[] { proxy_header_counts().add(kProxyHeaderMissing, 1); }, "proxy_header_missing"},
    {[] { proxy_header_counts().add(kProxyHeaderLate, 1); }, "proxy_header_timeout"},
    // The registry counts those the queue turns away.
    {[] {}, "queue_full"},
    {[] {}, "queue_timeout"},
};

// However many clients the queue turns away, one line a second at most
// tells of them; the metrics count them all.
bool queue_line_due() {
  static std::atomic<int64_t> last_second{-1};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_second.load(std::memory_order_relaxed);
  return last != now && last_second.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace

// Empty when the line is not to be printed.
std::string ClientSession::refusal_message(Refusal refusal, const error_code& error) const {
  switch (refusal) {
    case Refusal::kNoBackendOnline:
      return "Can not find available backend host!!!\n";
    case Refusal::kLocalShortage:
      return "Can not connect to backend(" + quote(lease_.address()) +
             ") for a local reason, backend state unchanged: " + error_text(error) + "\n";
    // Said by the metrics alone: any host that reaches the port can send
    // these, as fast as it likes.
    case Refusal::kProxyHeaderInvalid:
    case Refusal::kProxyHeaderMissing:
    case Refusal::kProxyHeaderLate:
      return {};
    case Refusal::kQueueFull:
      if (!queue_line_due()) return {};
      return "Every backend is at its connection cap and the queue is full: client closed!\n";
    case Refusal::kQueueTimedOut:
      if (!queue_line_due()) return {};
      return "No backend came below its connection cap in the queue's time: client closed!\n";
  }
  return {};
}

ClientSession::ClientSession(UniqueFd client, Registry& registry, RelayIo& io, TimerWheel& timers,
                             const ProxySettings& settings, LogWriter* access_log)
    : client_(std::move(client)), registry_(registry), io_(io), timers_(timers), settings_(settings) {
  patience_ends_ = timers_.now_tick() + ticks(kClientPatience);
  if (settings_.accept_proxy) {
    header_ = std::make_unique<ClientHeader>(*settings_.accept_proxy);
    header_expires_ = timers_.now_tick() + ticks(kClientHeaderTimeLimit);
    phase_ = Phase::kReadingHeader;
  }
  if (access_log && access_log->on()) {
    access_notes_ = std::make_unique<AccessNotes>(AccessNotes{*access_log, std::chrono::system_clock::now(),
                                                              std::chrono::steady_clock::now(),
                                                              client_address_of(peer_address(client_.get())), {}});
  }
}

ClientSession::~ClientSession() {
  if (phase_ == Phase::kQueued) registry_.leave_queue(queue_place_, QueueExit::kClientLeft);
  if (access_notes_ && relay_ && relay_->ended()) log_access(relay_end_name(relay_->end_reason()));
}

uint64_t ClientSession::ticks(std::chrono::milliseconds length) const {
  return static_cast<uint64_t>((length + TimerWheel::kTick - std::chrono::milliseconds(1)) / TimerWheel::kTick);
}

void ClientSession::retire() {
  if (retired_ || !over() || !let_go()) return;
  retired_ = true;
  free_session();
}

void ClientSession::start() {
  if (phase_ == Phase::kReadingHeader && !take_header()) return;
  phase_ = Phase::kChoosing;
  LeaseAttempt attempt = registry_.lease_or_queue(queue_place_);
  if (attempt.outcome == LeaseOutcome::kQueued) {
    wait_in_queue();
    return;
  }
  if (attempt.outcome == LeaseOutcome::kQueueFull) {
    refuse(Refusal::kQueueFull);
    return;
  }
  lease_ = std::move(attempt.lease);
  reach_leased();
}

// The queue.

void ClientSession::wait_in_queue() {
  phase_ = Phase::kQueued;
  queue_expires_ = timers_.now_tick() + ticks(settings_.queue_timeout);
  // A client that leaves gives up its place at once, so it is watched from
  // the start; one that cannot be watched waits out its time.
  if (!watch_client()) patience_ends_ = 0;
  schedule_deadlines();
}

void ClientSession::QueuePlace::granted(ConnLease lease) {
  auto held = std::make_shared<ConnLease>(std::move(lease));
  session_.post([this, held] { session_.turn_came(std::move(*held)); });
}

void ClientSession::turn_came(ConnLease lease) {
  lease_ = std::move(lease);
  queue_expires_ = 0;
  if (client_gone_) {
    end_without_relay();
    return;
  }
  reach_leased();
}

// A wait that ends as its lease is granted goes on to the lease.
void ClientSession::queue_timed_out() {
  queue_expires_ = 0;
  if (registry_.leave_queue(queue_place_, QueueExit::kTimedOut)) refuse(Refusal::kQueueTimedOut);
}

void ClientSession::reach_leased() {
  if (!lease_) {
    refuse(Refusal::kNoBackendOnline);
    return;
  }
  std::optional<HostPort> host_port = split_host_port(lease_.address());
  if (!host_port) {
    try_next_backend(boost::asio::error::invalid_argument);
    return;
  }
  if (std::optional<SocketAddress> literal = literal_address(host_port->host, host_port->port)) {
    resolved({{}, {*literal}});
    return;
  }
  // Names are looked up at every connect, since they may move.
  phase_ = Phase::kResolving;
  schedule_deadlines();
  const error_code refused =
      resolve(std::move(host_port->host), std::move(host_port->port), [this](Resolution resolution) {
        post([this, resolution = std::move(resolution)]() mutable { resolved(std::move(resolution)); });
      });
  if (refused) try_next_backend(refused);
}

// A client's PROXY header is read before any backend is chosen, so a client
// without a good one reaches none and blames none.
bool ClientSession::take_header() {
  switch (header_->take(client_.get())) {
    case ClientHeader::Progress::kWaiting:
      if (const error_code error = await_client()) {
        refuse(Refusal::kLocalShortage, error);
      } else {
        schedule_deadlines();
      }
      return false;
    case ClientHeader::Progress::kInvalid:
      refuse(Refusal::kProxyHeaderInvalid);
      return false;
    case ClientHeader::Progress::kCutShort:
      refuse(Refusal::kProxyHeaderMissing);
      return false;
    case ClientHeader::Progress::kTaken:
      break;
  }
  if (access_notes_ && header_->source()) access_notes_->client = client_address_of(*header_->source());
  // The client waits for its backend from now on.
  patience_ends_ = timers_.now_tick() + ticks(kClientPatience);
  return true;
}

void ClientSession::client_readable() {
  if (phase_ == Phase::kReadingHeader) start();
}

void ClientSession::resolved(Resolution resolution) {
  if (client_gone_) {
    end_without_relay();
    return;
  }
  if (resolution.error) {
    try_next_backend(resolution.error);
    return;
  }
  addresses_ = std::move(resolution.addresses);
  next_address_ = 0;
  connect_next();
}

void ClientSession::connect_next() {
  const SocketAddress& address = addresses_[next_address_++];
  error_code ec;
  backend_ = open_backend_socket(address.storage.ss_family, ec);
  if (ec) {
    try_next_backend(ec);
    return;
  }
  phase_ = Phase::kConnecting;
  timed_out_ = false;
  // The limit holds for each address of a name.
  if (settings_.connect_timeout) connect_expires_ = timers_.now_tick() + ticks(*settings_.connect_timeout);
  schedule_deadlines();
  start_connect(address);
}

void ClientSession::connect_done(int error) {
  if (phase_ == Phase::kOver) return;  // turned away meanwhile
  connect_expires_ = 0;
  if (timed_out_ && error == ECANCELED) error = ETIMEDOUT;
  // A connect the backend refuses fails with ECONNREFUSED; ECONNRESET says
  // it connected and was reset before its outcome was taken up. What the
  // backend sent before its reset is still there to be relayed.
  if (error == ECONNRESET) error = 0;
  if (client_gone_ && !orphan_) {
    // Given up when the client left: what became of it says nothing.
    end_without_relay();
    return;
  }
  if (error == 0) {
    if (orphan_) {
      end_without_relay();
      return;
    }
    start_relay();
    return;
  }
  backend_.reset();
  // Each address of a name is tried in turn before the backend counts as
  // unreachable.
  if (next_address_ < addresses_.size()) {
    connect_next();
    return;
  }
  try_next_backend(system_error(error));
}

void ClientSession::start_relay() {
  if (const error_code error = prepare_relay()) {
    refuse(Refusal::kLocalShortage, error);
    return;
  }
  phase_ = Phase::kRelaying;
  note_tried();
  task_.reset();
  addresses_ = {};  // an idle relay keeps nothing it no longer needs
  open_relay_.emplace();
  const bool idle_limited = settings_.idle_timeout.has_value();
  relay_.emplace(io_, lease_.traffic(), idle_limited ? &timers_ : nullptr);
  // The header goes ahead of every client byte.
  relay_->start(settings_.proxy_protocol == ProxyProtocol::kNone
                    ? std::string()
                    : header_for_client(settings_.proxy_protocol, client_.get(), header_.get()));
  header_.reset();
  schedule_deadlines();
}

// A connect to the leased backend failed: the backend is marked failed and
// the next one is chosen, unless the fault lies with this host.
void ClientSession::try_next_backend(const error_code& error) {
  if (is_resource_exhaustion(error)) {
    note_shortage();
    if (client_gone_) {
      end_without_relay();
    } else {
      refuse(Refusal::kLocalShortage, error);
    }
    return;
  }
  console::print("Can not connect to backend(" + quote(lease_.address()) +
                 "), set backend state to failed!\n");
  registry_.mark_connect_failed(lease_.address(), error);
  note_tried();
  lease_.release();
  if (client_gone_) {
    end_without_relay();
    return;
  }
  start();
}

// A client that resets, or ends its stream before sending a byte, while its
// backend is still being reached has given up: its descriptor goes at once.
// One that sent bytes and then ended its stream is still relayed, as any
// half-close is.
void ClientSession::client_signalled(ClientSignal signal) {
  if (!reaching_backend() || client_gone_) return;
  if (signal == ClientSignal::kEndOfStream && has_bytes_waiting(client_.get())) return;
  let_client_go();
}

// Closes the client; its connect goes on as an orphan, or is given up.
void ClientSession::let_client_go() {
  client_gone_ = true;
  close_client();
  open_connection_.reset();
  if (phase_ == Phase::kQueued) {
    // A lease granted meanwhile is on its way, and is given back as it comes.
    if (registry_.leave_queue(queue_place_, QueueExit::kClientLeft)) end_without_relay();
    return;
  }
  if (phase_ == Phase::kResolving) return;  // the lookup's answer ends the session
  // The connect goes on while there is room for it, so a backend that never
  // answers is still found failed; beyond that it is given up unblamed.
  orphan_ = OrphanedConnect::take();
  if (orphan_) return;
  if (!stop_connect()) end_without_relay();
}

void ClientSession::end_without_relay() {
  phase_ = Phase::kOver;
  deadlines_.cancel();
  backend_.reset();
  lease_.release();
  orphan_.reset();
  task_.reset();
}

// Every refusal ends here: the client is closed, then the operator is told
// why.
void ClientSession::refuse(Refusal refusal, const error_code& error) {
  const RefusalKind& kind = kRefusals[static_cast<size_t>(refusal)];
  kind.count();
  const std::string message = refusal_message(refusal, error);
  close_client();
  lease_.release();
  if (!message.empty()) console::print(message);
  if (access_notes_) log_access("refused", kind.name);
  end_without_relay();
}

// The access log.

void ClientSession::note_tried() {
  if (access_notes_) access_notes_->tried.push_back(lease_.address());
}

void ClientSession::log_access(std::string_view end, std::string_view refusal) {
  AccessEntry entry;
  entry.start = access_notes_->start;
  entry.duration =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - access_notes_->began);
  entry.client = &access_notes_->client;
  if (relay_) {
    entry.backend = access_notes_->tried.back();
    entry.bytes_from_client = relay_->bytes(kToBackend);
    entry.bytes_to_client = relay_->bytes(kToClient);
  }
  entry.tried = access_notes_->tried;
  entry.end = end;
  entry.refusal = refusal;
  LogWriter& log = access_notes_->log;
  std::string& line = log.scratch();
  append_access_line(line, entry);
  log.add(line);
}

// The deadlines.

void ClientSession::schedule_deadlines() {
  uint64_t due = UINT64_MAX;
  if (phase_ == Phase::kRelaying) {
    if (settings_.idle_timeout) due = relay_->last_activity() + ticks(*settings_.idle_timeout);
  } else if (phase_ == Phase::kReadingHeader) {
    due = header_expires_;
  } else if (reaching_backend()) {
    if (patience_ends_ != 0 && !client_gone_) due = patience_ends_;
    if (phase_ == Phase::kConnecting && connect_expires_ != 0) due = std::min(due, connect_expires_);
    if (phase_ == Phase::kQueued && queue_expires_ != 0) due = std::min(due, queue_expires_);
  }
  if (due == UINT64_MAX) {
    deadlines_.cancel();
    return;
  }
  const uint64_t now = timers_.now_tick();
  timers_.schedule(deadlines_, TimerWheel::kTick * static_cast<int64_t>(due > now ? due - now : 0));
}

void ClientSession::deadline_passed() {
  const uint64_t now = timers_.now_tick();
  if (phase_ == Phase::kReadingHeader && now >= header_expires_) {
    refuse(Refusal::kProxyHeaderLate);
    resume();
    return;
  }
  if (reaching_backend() && patience_ends_ != 0 && now >= patience_ends_) {
    patience_ends_ = 0;
    if (const error_code error = watch_client()) {
      // A client that cannot be watched cannot be relayed either.
      if (!stop_connect()) refuse(Refusal::kLocalShortage, error);
      resume();
      return;
    }
  }
  if (phase_ == Phase::kConnecting && connect_expires_ != 0 && now >= connect_expires_) {
    connect_timed_out();
  } else if (phase_ == Phase::kQueued && queue_expires_ != 0 && now >= queue_expires_) {
    queue_timed_out();
  } else if (phase_ == Phase::kRelaying) {
    check_idle();
  }
  if (!over()) schedule_deadlines();
  resume();
}

// A connect over its limit fails as a refused one does: the backend is
// marked failed and the next address, or the next backend, is tried. One
// that has ended meanwhile is left to the engine, which reports it next.
void ClientSession::connect_timed_out() {
  connect_expires_ = 0;
  if (connect_has_ended(backend_.get())) return;
  timed_out_ = true;
  if (!stop_connect()) connect_done(ETIMEDOUT);
}

// Bytes that the kernel hands on to a slow reader while the relay waits on
// it move too. They are looked for only once the relay seems idle, so a
// busy relay pays nothing for them; a reader that takes nothing at all is
// found idle at the latest one limit after the look that first finds its
// bytes stuck.
void ClientSession::check_idle() {
  if (relay_->ended()) return;
  if (timers_.now_tick() - relay_->last_activity() < ticks(*settings_.idle_timeout)) return;
  const Delivery to_client = delivery_of(client_.get());
  const Delivery to_backend = delivery_of(backend_.get());
  const uint64_t acknowledged = to_client.acknowledged + to_backend.acknowledged;
  const bool pending = to_client.pending || to_backend.pending;
  // Bytes were on their way at this look or the last, and some arrived.
  const bool moved = (pending || pending_at_last_look_) && acknowledged != acknowledged_at_last_look_;
  acknowledged_at_last_look_ = acknowledged;
  pending_at_last_look_ = pending;
  if (moved) {
    relay_->bytes_moved();
    return;
  }
  relay_->stop(RelayEnd::kIdle);
}
