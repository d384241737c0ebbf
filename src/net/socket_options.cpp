/*
 * Sets TCP options on connected Asio sockets: no-delay through Asio, and keep-alive timing through
 * setsockopt on the native descriptor.
 */
#include "net/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using boost::asio::ip::tcp;

void set_no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  // A failure is discarded, and the error_code overload keeps Asio from throwing.
  socket.set_option(tcp::no_delay(true), ignored);
}

void enable_keep_alive(tcp::socket& socket, std::chrono::seconds period) {
  const int on = 1;
  const int seconds = static_cast<int>(period.count());
  const int fd = socket.native_handle();
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The same period sets both the idle time before the first probe and the gap between probes; for
  // example, 30 gives a probe after 30s of silence, then one every 30s.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}
