#pragma once
// Reads the PROXY protocol header (version 1 or 2) that a front balancer
// puts ahead of a client's bytes: where the client came from and which
// address it reached. Free of sockets, so that every good, short, long and
// broken header can be checked from bytes alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/socket.h>

#include "proxy/session/proxy_settings.h"

// The most bytes a header may take: a version 1 header's limit, and room
// for the TLVs of version 2 that front balancers add.
inline constexpr size_t kVersion1HeaderMost = 107;
inline constexpr size_t kVersion2HeaderMost = 16 + 2048;

struct ProxyHeaderReading {
  enum class Status : uint8_t {
    kIncomplete,  // a good start so far: more bytes are needed
    kComplete,
    kInvalid,  // not a header of a version accepted, broken, or too long
  };
  Status status = Status::kIncomplete;
  size_t length = 0;  // the header's bytes, once complete
  // The client and the address it reached; empty for a LOCAL command or an
  // unknown family, which are relayed as from the connection's own peer.
  std::optional<sockaddr_storage> source = std::nullopt;
  std::optional<sockaddr_storage> destination = std::nullopt;
};

// Reads a header from `received`, the first bytes of a connection.
ProxyHeaderReading read_proxy_header(std::string_view received, HeaderVersions versions);
