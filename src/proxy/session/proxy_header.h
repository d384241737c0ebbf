#pragma once
// The PROXY protocol header (versions 1 and 2) that tells a backend where a
// relayed client came from: its address and port, and the address and port
// of this host that it connected to. Free of sockets, so any pair of
// addresses can be checked against the protocol's own examples.
#include <string>
#include <sys/socket.h>

#include "proxy/session/proxy_settings.h"

// The header of `version` (not kNone) for a client at `source` that reached
// `destination`. Clients of the dual-stack listener that came over IPv4 show
// as IPv4-mapped IPv6 addresses and are told as IPv4 (TCP4, or the IPv4
// family of version 2). Addresses of no family the protocol knows, or of two
// families, give the header that says the source is unknown.
std::string proxy_header(ProxyProtocol version, const sockaddr_storage& source,
                         const sockaddr_storage& destination);
