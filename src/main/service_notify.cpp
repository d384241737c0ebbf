/*
 * Sends one state message as a datagram, from a socket opened for the call, to the address
 * NOTIFY_SOCKET gives. It then sends a barrier carrying a pipe's write end and waits until the
 * manager drops that end or the limit passes. Any failure along the way ends the call quietly.
 */
#include "main/service_notify.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "net/unique_fd.h"

namespace {

struct Destination {
  sockaddr_un address{};
  socklen_t length = 0;
};

// A path, or an abstract name written with a leading '@'.
std::optional<Destination> destination() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return std::nullopt;
  Destination to;
  const size_t size = std::strlen(name);
  // A path needs room for its terminating zero byte, which the zeroed address supplies.
  if (size >= sizeof to.address.sun_path) return std::nullopt;
  to.address.sun_family = AF_UNIX;
  std::memcpy(to.address.sun_path, name, size);
  if (name[0] == '@') to.address.sun_path[0] = '\0';
  // A path's length counts its zero byte and an abstract name's does not: "@x" gives two bytes
  // after sun_path's offset, a leading zero and x.
  to.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '@' ? 0 : 1));
  return to;
}

bool send_state(int socket, const Destination& to, std::string_view state, int passed_fd) {
  iovec vector{const_cast<char*>(state.data()), state.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_un*>(&to.address);
  message.msg_namelen = to.length;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed_fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed_fd, sizeof passed_fd);
  }
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so a failure shows only as false.
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) >= 0;
}

// The manager closes its copy of the pipe once it has read every message
// sent before this one; the end of the pipe then shows.
void wait_for_barrier(int socket, const Destination& to, std::chrono::milliseconds limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const bool sent = send_state(socket, to, "BARRIER=1", write_end.get());
  // This process's write end is closed at once, so the read end sees its end only once the manager
  // closes the copy it received.
  write_end.reset();
  if (!sent) return;
  pollfd end{read_end.get(), POLLIN, 0};
  ::poll(&end, 1, static_cast<int>(limit.count()));
}

}  // namespace

void notify_service(std::string_view state, std::chrono::milliseconds limit) {
  const std::optional<Destination> to = destination();
  if (!to) return;
  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket || !send_state(socket.get(), *to, state, -1)) return;
  wait_for_barrier(socket.get(), *to, limit);
}
