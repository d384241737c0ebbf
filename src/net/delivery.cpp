#include "net/delivery.h"

#include <cstddef>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// The kernel's tcp_info goes on past the C library's, with the byte counts
// (Linux 4.6 and later); its layout is part of the kernel's interface.
struct TcpInfo {
  tcp_info base;
  uint64_t pacing_rate;
  uint64_t max_pacing_rate;
  uint64_t bytes_acked;
  uint64_t bytes_received;
  uint32_t segs_out;
  uint32_t segs_in;
  uint32_t notsent_bytes;
};

static_assert(offsetof(TcpInfo, bytes_acked) == 120 && offsetof(TcpInfo, notsent_bytes) == 144,
              "the kernel's layout of tcp_info");

}  // namespace

Delivery delivery_of(int fd) {
  TcpInfo info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(TcpInfo, notsent_bytes) + sizeof info.notsent_bytes) {
    return {};
  }
  return {info.bytes_acked, info.base.tcpi_unacked > 0 || info.notsent_bytes > 0};
}
