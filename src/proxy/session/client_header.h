#pragma once
// The PROXY header that a front balancer puts ahead of a client's bytes,
// taken from the client's socket without reading past it: what follows the
// header stays queued in the socket and is relayed as any client's bytes
// are, on either engine, whether it came in the header's segment or later.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "proxy/session/proxy_header_parser.h"
#include "proxy/session/proxy_settings.h"

// How long a client has for its whole header, from its accept. A front
// balancer sends it as its first bytes, so only a client that reached the
// port around the balancer, or a slow one holding a descriptor, takes long.
inline constexpr std::chrono::seconds kClientHeaderTimeLimit{5};

class ClientHeader {
 public:
  enum class Progress : uint8_t {
    kWaiting,   // a good start so far: more is to come
    kTaken,     // the header is read, and nothing after it
    kInvalid,   // not a header of the versions accepted, broken, or too long
    kCutShort,  // the connection ended or broke before the header was whole
  };

  explicit ClientHeader(HeaderVersions versions) : versions_(versions) {}

  // Takes what has come of the header on `fd`, a non-blocking socket.
  Progress take(int fd);

  // Once taken: the client and the address it reached, as the header tells
  // them; empty for a LOCAL command or an unknown family, which stand for
  // the front balancer itself.
  const std::optional<sockaddr_storage>& source() const { return reading_.source; }
  const std::optional<sockaddr_storage>& destination() const { return reading_.destination; }

 private:
  HeaderVersions versions_;
  std::string taken_;  // the header's bytes read so far, while it is incomplete
  ProxyHeaderReading reading_;
};
