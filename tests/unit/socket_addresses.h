/*
 * Builds sockaddr_storage values for IPv4, IPv6 and Unix-domain sockets, each zero-filled first so
 * that any field not set here stays zero.
 */
#pragma once
// Socket addresses made from text, for the tests of what is told of them.
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

inline sockaddr_storage v4(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  // The port is stored in network byte order through htons.
  in.sin_port = htons(port);
  inet_pton(AF_INET, address, &in.sin_addr);
  return storage;
}

inline sockaddr_storage v6(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, address, &in6.sin6_addr);
  return storage;
}

inline sockaddr_storage unix_socket() {
  sockaddr_storage storage{};
  // Only the family is set, and the path stays empty.
  storage.ss_family = AF_UNIX;
  return storage;
}
