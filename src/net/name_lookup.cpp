/*
 * Wraps one blocking getaddrinfo call. look_up copies each address it returns into a
 * SocketAddress, or yields an error_code from lookup_error. lookup_error turns a local shortage of
 * descriptors or memory into a system error, whatever status the resolver gave. literal_address
 * builds an address from an IP literal and a numeric port without any lookup.
 */
#include "net/name_lookup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "net/resource_exhaustion.h"

namespace {

// Errors of this category carry getaddrinfo's own status as their value, and their text comes from
// gai_strerror.
class LookupCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int status) const override { return gai_strerror(status); }
};

const boost::system::error_category& lookup_category() {
  // There is one instance for the process, so every error built here shares the same category
  // object.
  static const LookupCategory category;
  return category;
}

// getaddrinfo takes a null pointer to mean that this part is left out.
const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

boost::system::error_code lookup_error(int status, int error_number) {
  const auto& system = boost::system::system_category();
  // A shortage errno wins over any status; for example, status EAI_NONAME with errno EMFILE gives
  // {EMFILE, system}.
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return {error_number, system};
    default:
      break;
  }
  if (status == EAI_MEMORY) return {ENOMEM, system};
  // EAI_SYSTEM with errno 0 keeps the getaddrinfo category, since {0, system} would read as
  // success.
  if (status == EAI_SYSTEM && error_number != 0) return {error_number, system};
  return {status, lookup_category()};
}

Resolution look_up(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // errno is cleared so that a value left by an earlier call is not taken for this lookup's.
  errno = 0;
  const int status = ::getaddrinfo(or_null(host), or_null(port), &hints, &found);
  if (status != 0) {
    const boost::system::error_code error = lookup_error(status, errno);
    // The resolver's status may hide a shortage, so a recent or current one replaces it with
    // EMFILE.
    if (!is_resource_exhaustion(error) && short_of_resources()) {
      return {lookup_error(EAI_SYSTEM, EMFILE), {}};
    }
    return {error, {}};
  }

  Resolution resolution;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SocketAddress address;
    // An entry larger than sockaddr_storage is skipped, not truncated.
    if (entry->ai_addrlen > sizeof address.storage) continue;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    resolution.addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  // When every entry was skipped, the result gets an error, so it never has neither an error nor
  // an address.
  if (resolution.addresses.empty()) resolution.error = lookup_error(EAI_NONAME, 0);
  return resolution;
}

std::optional<SocketAddress> literal_address(const std::string& host, const std::string& port) {
  uint16_t number = 0;
  // Parsing into uint16_t rejects "65536" as out of range, and the end check rejects "80x".
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size()) return std::nullopt;
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(number);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(number);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}
