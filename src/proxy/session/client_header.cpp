#include "proxy/session/client_header.h"

#include <cerrno>

namespace {

// What a receive on `fd` into `data` gave: bytes, 0 at the end of the
// stream, or -errno.
ssize_t receive(int fd, char* data, size_t length, int flags) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, length, flags | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n >= 0 ? n : -errno;
  }
}

}  // namespace

// The bytes queued are looked at first, and only those that belong to the
// header are then read: all of them while it is still incomplete, since
// the parser asks for more only while every byte so far is of the header.
// Reading them, rather than leaving them queued, lets the engine wait for
// the next bytes instead of finding the same ones ready again.
ClientHeader::Progress ClientHeader::take(int fd) {
  const size_t most = versions_ == HeaderVersions::kV1 ? kVersion1HeaderMost : kVersion2HeaderMost;
  char peeked[kVersion2HeaderMost];
  const size_t before = taken_.size();
  const ssize_t queued = receive(fd, peeked, most - before, MSG_PEEK);
  if (queued == -EAGAIN) return Progress::kWaiting;
  if (queued <= 0) return Progress::kCutShort;
  // Only what has come is kept while more is awaited, not room for the most.
  taken_.append(peeked, static_cast<size_t>(queued));
  reading_ = read_proxy_header(taken_, versions_);
  if (reading_.status == ProxyHeaderReading::Status::kInvalid) return Progress::kInvalid;
  const bool whole = reading_.status == ProxyHeaderReading::Status::kComplete;
  const size_t wanted = (whole ? reading_.length : taken_.size()) - before;
  // The same bytes as were looked at, unless an urgent mark stops the read
  // short of them: no header has one.
  if (receive(fd, peeked, wanted, 0) != static_cast<ssize_t>(wanted)) return Progress::kInvalid;
  if (!whole) return Progress::kWaiting;
  taken_ = std::string();
  return Progress::kTaken;
}
