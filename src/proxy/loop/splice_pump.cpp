#include "proxy/loop/splice_pump.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// A pipe four times the default, so a bulk stream moves in a quarter of the
// system calls; where the system allows no larger pipe, the default one
// carries it in smaller steps.
constexpr size_t kChunk = 256 * 1024;
constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

std::unique_ptr<SplicePump> SplicePump::open() {
  std::optional<Pipe> pipe = Pipe::open();
  if (!pipe) return nullptr;
  ::fcntl(pipe->write_end(), F_SETPIPE_SZ, static_cast<int>(kChunk));
  return std::unique_ptr<SplicePump>(new SplicePump(std::move(*pipe)));
}

PumpRun SplicePump::run(int from, int to, size_t budget) {
  size_t moved = 0;
  size_t passed_on = 0;
  for (;;) {
    if (in_pipe_ > 0) {
      const ssize_t n = splice(pipe_.read_end(), nullptr, to, nullptr, in_pipe_, kFlags);
      if (n > 0) {
        in_pipe_ -= static_cast<size_t>(n);
        passed_on += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return {PumpStop::kSinkFull, moved, passed_on, 0};
      // A pipe that cannot hand on what it holds has lost it.
      return {PumpStop::kSinkFailed, moved, passed_on, n < 0 ? errno : EIO};
    }
    if (moved >= budget) return {PumpStop::kBudgetSpent, moved, passed_on, 0};
    const ssize_t n = splice(from, nullptr, pipe_.write_end(), nullptr, kChunk, kFlags);
    if (n > 0) {
      in_pipe_ = static_cast<size_t>(n);
      moved += in_pipe_;
    } else if (n == 0) {
      return {PumpStop::kNothingRead, moved, passed_on, 0};
    } else if (errno == EAGAIN) {
      return {PumpStop::kSourceDry, moved, passed_on, 0};
    } else if (errno != EINTR) {
      return {PumpStop::kSourceFailed, moved, passed_on, errno};
    }
  }
}
