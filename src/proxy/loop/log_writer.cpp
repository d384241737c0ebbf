#include "proxy/loop/log_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/proxy_counters.h"

namespace {

constexpr std::chrono::milliseconds kRetryAfter{50};

int64_t lines_in(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

// The longest run of whole lines from the start of `text` that fits one
// atomic pipe write; a longer first line goes alone.
size_t chunk_length(std::string_view text) {
  if (text.size() <= PIPE_BUF) return text.size();
  const size_t last_newline = text.rfind('\n', PIPE_BUF - 1);
  if (last_newline != std::string_view::npos) return last_newline + 1;
  return text.find('\n') + 1;
}

}  // namespace

// A pipe, FIFO or terminal is opened anew through /proc, so that its own
// description can be non-blocking; a socket takes MSG_DONTWAIT on each send;
// a file or /dev/null never blocks for long, and shares the stream's offset.
LogStream open_log_stream(int stream_fd) {
  struct stat status {};
  if (fstat(stream_fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
    return {UniqueFd(fcntl(stream_fd, F_DUPFD_CLOEXEC, 0)), true};
  }
  if (fstat(stream_fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
    const std::string path = "/proc/self/fd/" + std::to_string(stream_fd);
    UniqueFd reopened(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (reopened) return {std::move(reopened), false};
  }
  // A pipe whose reader has gone cannot be opened again; writes to it fail
  // at once, so the stream itself serves.
  return {UniqueFd(fcntl(stream_fd, F_DUPFD_CLOEXEC, 0)), false};
}

void LogWriter::add(std::string_view line) {
  if (pending_.size() + line.size() > kBufferBytes) {
    access_log_counts().add(kAccessLogDropped, 1);
    return;
  }
  pending_ += line;
}

void LogWriter::write_some() {
  size_t written = 0;
  while (written < pending_.size()) {
    const std::string_view rest = std::string_view(pending_).substr(written);
    const ssize_t n = write_chunk(rest.substr(0, chunk_length(rest)));
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // The reader has gone (EPIPE, with SIGPIPE ignored) or the descriptor
    // fails otherwise: what waits is lost.
    access_log_counts().add(kAccessLogDropped, lines_in(std::string_view(pending_).substr(written)));
    pending_.clear();
    cancel();
    return;
  }
  pending_.erase(0, written);
  if (pending_.empty()) {
    cancel();
  } else if (!scheduled()) {
    timers_.schedule(*this, kRetryAfter);
  }
}

ssize_t LogWriter::write_chunk(std::string_view chunk) const {
  if (stream_->socket) return ::send(stream_->fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return ::write(stream_->fd.get(), chunk.data(), chunk.size());
}
