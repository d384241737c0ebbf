#pragma once
// One blocking getaddrinfo(3) and what it found, free of any event loop.
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include <boost/system/error_code.hpp>

// One address of a name, as connect(2) takes it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A failed lookup has an error and no addresses; a good one has addresses in
// the resolver's order.
struct Resolution {
  boost::system::error_code error;
  std::vector<SocketAddress> addresses;
};

// The address of an IP literal with a numeric port ("10.0.0.1:80",
// "[::1]:443"), which needs no lookup; empty for anything else.
std::optional<SocketAddress> literal_address(const std::string& host, const std::string& port);

// Resolves a stream endpoint of any family. It blocks for as long as the
// resolver takes (a name server that never answers: its whole time-out), so
// it runs on the resolver pool's threads, never on an event loop. An empty
// host or port is left out, as by Asio: "" and "80" give the loopback
// addresses. A lookup that fails while the process is short of descriptors
// (short_of_resources) fails for lack of them, whatever the resolver
// answered: a source that could not open its file hands the question to the
// next, and that one may well say "not found".
Resolution look_up(const std::string& host, const std::string& port);

// The error of a failed getaddrinfo: its status and the errno it left (set to
// zero before the call). A lookup denied descriptors or memory is a local
// shortage whatever status it ends with (glibc's first lookup in a process
// says EAI_NONAME for a name in /etc/hosts when it cannot open the file), so
// it maps to the errno that is_resource_exhaustion() recognises; other
// statuses keep their own text.
boost::system::error_code lookup_error(int status, int error_number);
