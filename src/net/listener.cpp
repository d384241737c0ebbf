#include "net/listener.h"

#include <fstream>

#include "common/error_text.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kDefaultBacklog = 128;
constexpr int kMaxBacklog = 65535;

int system_backlog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (!(file >> value) || value <= 0) return kDefaultBacklog;
  return static_cast<int>(std::min<long>(value, kMaxBacklog));
}

std::string listen_error(int64_t port, std::string_view step, const boost::system::error_code& ec) {
  return "listen tcp :" + std::to_string(port) + ": " + std::string(step) + ": " + error_text(ec);
}

// IPv6 with dual-stack where the system has it, IPv4 alone otherwise.
tcp::acceptor open_any(asio::io_context& io, boost::system::error_code& ec) {
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) return acceptor;
    acceptor.close();
  }
  acceptor.open(tcp::v4(), ec);
  return acceptor;
}

}  // namespace

Listener open_listener(asio::io_context& io, int64_t port) {
  Listener result;
  if (port < 0 || port > 65535) {
    result.error = "listen tcp: address " + std::to_string(port) + ": invalid port";
    return result;
  }
  boost::system::error_code ec;
  tcp::acceptor acceptor = open_any(io, ec);
  if (ec) {
    result.error = listen_error(port, "socket", ec);
    return result;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  const auto any = protocol == tcp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                         : asio::ip::address(asio::ip::address_v4::any());
  acceptor.bind(tcp::endpoint(any, static_cast<unsigned short>(port)), ec);
  if (ec) {
    result.error = listen_error(port, "bind", ec);
    return result;
  }
  acceptor.listen(system_backlog(), ec);
  if (ec) {
    result.error = listen_error(port, "listen", ec);
    return result;
  }
  result.acceptor = std::move(acceptor);
  return result;
}
