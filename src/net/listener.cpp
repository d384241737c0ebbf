/*
 * Opens listening TCP sockets on all local addresses. It prefers one dual-stack IPv6 socket and
 * falls back to IPv4, taking the backlog from the kernel's somaxconn. A failing step is kept as
 * the call's name and its error, then rendered as "listen tcp :port: step: error". open_listener
 * makes a single acceptor. open_shared_listeners first probes the port with a plain bind, then
 * open_group_members opens the SO_REUSEPORT group on the port the probe got, so port 0 becomes one
 * ephemeral port shared by all members.
 */
#include "net/listener.h"

#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/error_text.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kDefaultBacklog = 128;
constexpr int kMaxBacklog = 65535;

int system_backlog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long value = 0;
  // A missing, unreadable or non-positive value falls back to 128, and a larger one is capped at
  // 65535: 4096 stays 4096, while 100000 becomes 65535.
  if (!(file >> value) || value <= 0) return kDefaultBacklog;
  return static_cast<int>(std::min<long>(value, kMaxBacklog));
}

boost::system::error_code last_error() {
  return {errno, boost::system::system_category()};
}

// What failed, in the words of the listen error: "listen tcp :8082: bind: ...".
struct ListenFailure {
  const char* step;
  boost::system::error_code error;
};

struct Opened {
  UniqueFd socket;
  int family = AF_INET6;
  std::optional<ListenFailure> failure;
};

// IPv6 with dual-stack where the system has it, IPv4 alone otherwise.
Opened open_any() {
  const int flags = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  UniqueFd v6(::socket(AF_INET6, flags, 0));
  const int off = 0;
  // If IPV6_V6ONLY cannot be turned off, the IPv6 socket is abandoned and IPv4 alone is used, so a
  // listener always reaches IPv4 clients.
  if (v6 && ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
    return {std::move(v6), AF_INET6, std::nullopt};
  }
  UniqueFd v4(::socket(AF_INET, flags, 0));
  // Only the IPv4 socket's failure is reported, and a failed IPv6 attempt before it leaves no
  // trace in the message.
  if (!v4) return {UniqueFd(), AF_INET, ListenFailure{"socket", last_error()}};
  return {std::move(v4), AF_INET, std::nullopt};
}

// A socket bound to every local address at `port`, not yet listening.
Opened bind_on(uint16_t port, bool reuse_port) {
  Opened opened = open_any();
  if (opened.failure) return opened;
  const int on = 1;
  const int fd = opened.socket.get();
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in6 any6{};
  sockaddr_in any4{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(port);
  any4.sin_family = AF_INET;
  any4.sin_port = htons(port);
  const bool v6 = opened.family == AF_INET6;
  const int bound = v6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&any6), sizeof any6)
                       : ::bind(fd, reinterpret_cast<sockaddr*>(&any4), sizeof any4);
  if (bound != 0) opened.failure = ListenFailure{"bind", last_error()};
  return opened;
}

// A socket listening on every local address at `port`.
Opened listen_on(uint16_t port, bool reuse_port) {
  Opened opened = bind_on(port, reuse_port);
  if (!opened.failure && ::listen(opened.socket.get(), system_backlog()) != 0) {
    opened.failure = ListenFailure{"listen", last_error()};
  }
  return opened;
}

uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

std::string describe(int64_t port, const ListenFailure& failure) {
  return "listen tcp :" + std::to_string(port) + ": " + failure.step + ": " +
         error_text(failure.error);
}

std::optional<std::string> out_of_range(int64_t port) {
  if (port >= 0 && port <= 65535) return std::nullopt;
  // Port 70000, for example, gives "listen tcp: address 70000: invalid port".
  return "listen tcp: address " + std::to_string(port) + ": invalid port";
}

}  // namespace

Listener open_listener(asio::io_context& io, int64_t port) {
  if (auto error = out_of_range(port)) return {std::nullopt, *error};
  Opened opened = listen_on(static_cast<uint16_t>(port), false);
  if (opened.failure) return {std::nullopt, describe(port, *opened.failure)};
  const tcp protocol = opened.family == AF_INET6 ? tcp::v6() : tcp::v4();
  return {tcp::acceptor(io, protocol, opened.socket.release()), {}};
}

SharedListeners open_shared_listeners(int64_t port, size_t count) {
  if (auto error = out_of_range(port)) return {{}, *error};
  // Bound without SO_REUSEPORT, the probe fails where another socket
  // listens on the port, so the listeners never join another process's group.
  // It never listens: a client that connected to it would be reset when it
  // closes.
  Opened probe = bind_on(static_cast<uint16_t>(port), false);
  if (probe.failure) return {{}, describe(port, *probe.failure)};
  // With port 0 the probe receives an ephemeral port from the kernel, and every group member then
  // listens on that same number.
  const uint16_t chosen = bound_port(probe.socket.get());
  // The probe is closed before the members bind, because a socket bound without SO_REUSEPORT on
  // the port would make their binds fail.
  probe.socket.reset();
  return open_group_members(chosen, count);
}

SharedListeners open_group_members(uint16_t port, size_t count) {
  SharedListeners listeners;
  for (size_t i = 0; i < count; ++i) {
    Opened opened = listen_on(port, true);
    // A single failed member fails the whole group and returns no sockets. The members already
    // opened are dropped along with `listeners`.
    if (opened.failure) return {{}, describe(port, *opened.failure)};
    listeners.sockets.push_back(std::move(opened.socket));
  }
  return listeners;
}
