#include "proxy/client_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>

#include "common/console.h"
#include "common/error_text.h"
#include "common/quote.h"
#include "net/host_port.h"
#include "net/resource_exhaustion.h"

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

}  // namespace

std::string ClientSession::refusal_message(Refusal refusal, const error_code& error) const {
  switch (refusal) {
    case Refusal::kNoBackendOnline:
      return "Can not find available backend host!!!\n";
    case Refusal::kLocalShortage:
      return "Can not connect to backend(" + quote(lease_.address()) +
             ") for a local reason, backend state unchanged: " + error_text(error) + "\n";
  }
  return {};
}

ClientSession::ClientSession(UniqueFd client, Registry& registry, RelayIo& io)
    : client_(std::move(client)), registry_(registry), io_(io) {}

void ClientSession::start() {
  phase_ = Phase::kChoosing;
  lease_ = registry_.lease_least_loaded();
  if (!lease_) {
    refuse(Refusal::kNoBackendOnline);
    return;
  }
  if (!client_watched_) {
    client_watched_ = true;
    if (const error_code error = watch_client()) {
      give_up(error);
      return;
    }
  }
  std::optional<HostPort> host_port = split_host_port(lease_.address());
  if (!host_port) {
    give_up(boost::asio::error::invalid_argument);
    return;
  }
  if (std::optional<SocketAddress> literal = literal_address(host_port->host, host_port->port)) {
    resolved({{}, {*literal}});
    return;
  }
  // Names are looked up at every connect, since they may move.
  phase_ = Phase::kResolving;
  const error_code refused =
      resolve(std::move(host_port->host), std::move(host_port->port), [this](Resolution resolution) {
        post([this, resolution = std::move(resolution)]() mutable { resolved(std::move(resolution)); });
      });
  if (refused) give_up(refused);
}

void ClientSession::resolved(Resolution resolution) {
  if (client_gone_) {
    end_without_relay();
    return;
  }
  if (resolution.error) {
    give_up(resolution.error);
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
    give_up(ec);
    return;
  }
  phase_ = Phase::kConnecting;
  start_connect(address);
}

void ClientSession::connect_done(int error) {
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
    phase_ = Phase::kRelaying;
    task_.reset();
    addresses_ = {};  // an idle relay keeps nothing it no longer needs
    open_relay_.emplace();
    relay_.emplace(io_, lease_.traffic());
    relay_->start();
    return;
  }
  backend_.reset();
  // Each address of a name is tried in turn before the backend counts as
  // unreachable.
  if (next_address_ < addresses_.size()) {
    connect_next();
    return;
  }
  give_up(system_error(error));
}

void ClientSession::give_up(const error_code& error) {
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
  registry_.mark_connect_failed(lease_.address());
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
  client_left();
}

void ClientSession::client_left() {
  client_gone_ = true;
  close_client();
  if (phase_ == Phase::kResolving) return;  // the lookup's answer ends the session
  // The connect goes on while there is room for it, so a backend that never
  // answers is still found failed; beyond that it is given up unblamed.
  orphan_ = OrphanedConnect::take();
  if (orphan_) return;
  if (!stop_connect()) end_without_relay();
}

void ClientSession::end_without_relay() {
  phase_ = Phase::kOver;
  backend_.reset();
  lease_.release();
  orphan_.reset();
  task_.reset();
}

// Every refusal ends here: the client is closed, then the operator is told
// why.
void ClientSession::refuse(Refusal refusal, const error_code& error) {
  proxy_counters().add(refusal == Refusal::kNoBackendOnline ? kRefusedNoBackend : kRefusedLocalShortage, 1);
  const std::string message = refusal_message(refusal, error);
  close_client();
  lease_.release();
  console::print(message);
  end_without_relay();
}
