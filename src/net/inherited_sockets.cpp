/*
 * Checks and wraps listening TCP sockets received from the previous process. listening_port
 * accepts only a stream socket in the listening state that has an IPv4 or IPv6 local address.
 * adopt_listener hands the descriptor to an asio acceptor whose protocol matches the socket's
 * address family.
 */
#include "net/inherited_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

std::optional<sockaddr_storage> local_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return address;
}

}  // namespace

std::optional<uint16_t> listening_port(int fd) {
  int type = 0;
  int accepting = 0;
  socklen_t length = sizeof type;
  // SO_TYPE and then SO_ACCEPTCONN rule out datagram sockets and stream sockets that were never
  // put into the listening state.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    return std::nullopt;
  }
  length = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting) {
    return std::nullopt;
  }
  const std::optional<sockaddr_storage> address = local_address(fd);
  if (!address) return std::nullopt;
  if (address->ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&*address)->sin6_port);
  }
  if (address->ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&*address)->sin_port);
  }
  return std::nullopt;
}

boost::asio::ip::tcp::acceptor adopt_listener(boost::asio::io_context& io, UniqueFd listener) {
  using boost::asio::ip::tcp;
  const std::optional<sockaddr_storage> address = local_address(listener.get());
  // Anything that is not a known IPv4 address, including a failed getsockname, is treated as IPv6.
  const tcp protocol = address && address->ss_family == AF_INET ? tcp::v4() : tcp::v6();
  return tcp::acceptor(io, protocol, listener.release());
}
