/*
 * Moves bytes and descriptors over a blocking stream socket, retrying on EINTR and turning any
 * short or failed transfer into false or an empty result. Descriptors travel in batches of at most
 * kBatch, each attached to a single zero byte as SCM_RIGHTS control data. The receiver expects
 * exactly the batch sizes that the sender produces for the same total, so both sides must agree on
 * that total beforehand. limit_waits bounds how long these blocking calls wait on a channel.
 */
#include "net/descriptor_passing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// Well below the kernel's limit of 253 a message.
constexpr size_t kBatch = 200;

// A message of one byte, `mark`, that carries `control` beside it: a stream
// socket passes descriptors only along with data.
msghdr message_with(iovec& mark, std::vector<char>& control) {
  msghdr message{};
  message.msg_iov = &mark;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  return message;
}

}  // namespace

bool send_bytes(int channel, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A send of zero bytes also counts as failure, so the loop cannot spin without making
    // progress.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::optional<std::string> receive_bytes(int channel, size_t size) {
  std::string bytes(size, '\0');
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::recv(channel, bytes.data() + filled, size - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // The peer closed before `size` bytes arrived, and errno 0 marks this early end of stream,
    // apart from a real error.
    if (got == 0) errno = 0;
    if (got <= 0) return std::nullopt;
    filled += static_cast<size_t>(got);
  }
  return bytes;
}

bool send_descriptors(int channel, const std::vector<int>& descriptors) {
  for (size_t start = 0; start < descriptors.size(); start += kBatch) {
    const size_t count = std::min(kBatch, descriptors.size() - start);
    // The control buffer fits exactly this batch, so 450 descriptors go out as batches of 200, 200
    // and 50.
    std::vector<char> control(CMSG_SPACE(count * sizeof(int)), 0);
    char mark = 0;
    iovec vector{&mark, 1};
    msghdr message = message_with(vector, control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(header), descriptors.data() + start, count * sizeof(int));
    ssize_t sent;
    do {
      sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Only the single marker byte may go out. Anything else, including a timeout set by
    // limit_waits, fails the whole transfer.
    if (sent != 1) return false;
  }
  return true;
}

std::optional<std::vector<UniqueFd>> receive_descriptors(int channel, size_t count) {
  std::vector<UniqueFd> received;
  while (received.size() < count) {
    const size_t expected = std::min(kBatch, count - received.size());
    // The buffer has room for a full batch whatever is expected, so a batch of the wrong size
    // shows up as a count mismatch.
    std::vector<char> control(CMSG_SPACE(kBatch * sizeof(int)), 0);
    char mark = 0;
    iovec vector{&mark, 1};
    msghdr message = message_with(vector, control);
    // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive, so a later
    // exec does not inherit them.
    const ssize_t got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;
    if (got <= 0) return std::nullopt;
    size_t batch = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i, ++batch) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        received.emplace_back(fd);
      }
    }
    // A batch other than the one sent means the two sides disagree.
    if ((message.msg_flags & MSG_CTRUNC) != 0 || batch != expected) {
      errno = EPROTO;
      return std::nullopt;
    }
  }
  return received;
}

void limit_waits(int channel, int seconds) {
  // Zero seconds sets no limit, because SO_RCVTIMEO and SO_SNDTIMEO read a zero timeout as waiting
  // for ever.
  const timeval limit{seconds, 0};
  ::setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(channel, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
