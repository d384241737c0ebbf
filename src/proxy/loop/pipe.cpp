/*
 * Owns both ends of a non-blocking, close-on-exec pipe and closes whichever it still holds.
 */
#include "proxy/loop/pipe.h"

#include <fcntl.h>
#include <unistd.h>
#include <utility>

std::optional<Pipe> Pipe::open() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  return Pipe(fds[0], fds[1]);
}

Pipe::Pipe(Pipe&& other) noexcept
    : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  // Swapping hands this pipe's old ends to `other`, whose destructor closes them.
  std::swap(read_, other.read_);
  std::swap(write_, other.write_);
  return *this;
}

Pipe::~Pipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}
