#include "common/console.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace console {
namespace {

// The standard streams whose lost reader ends nothing.
std::atomic<bool> outlives_reader[3];

[[noreturn]] void die_of_broken_pipe() {
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  _exit(141);
}

void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !outlives_reader[fd]) die_of_broken_pipe();
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A stalled reader (a paused terminal, a full pipe, a saturated journal)
// must not stall the event loops, so one thread of its own writes every
// line, in the order the lines were queued, whichever stream they go to.
// The queue is bounded: once it is full a producer waits, since no line may
// be dropped.
class Writer {
 public:
  Writer() {
    try {
      std::thread([this] { run(); }).detach();
      // Lines queued before main returns are written before the process ends.
      std::atexit([] { instance().drain(); });
    } catch (const std::system_error&) {
      direct_ = true;  // no thread to be had: the caller writes
    }
  }

  // Never destroyed: threads that outlive main may still print.
  static Writer& instance() {
    static Writer* writer = new Writer;
    return *writer;
  }

  void push(int fd, std::string text) {
    if (direct_) return write_whole(fd, text);
    std::unique_lock lock(mutex_);
    // A line longer than the whole bound still goes, alone.
    room_.wait(lock, [&] { return lines_.empty() || queued_bytes_ + text.size() <= kQueueBytes; });
    queued_bytes_ += text.size();
    lines_.push_back({fd, std::move(text)});
    queued_.notify_one();
  }

  // Returns once every line queued so far has been written.
  void drain() {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return lines_.empty() && !writing_; });
  }

 private:
  static constexpr size_t kQueueBytes = 1 << 20;

  struct Line {
    int fd;
    std::string text;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return !lines_.empty(); });
      Line line = std::move(lines_.front());
      lines_.pop_front();
      queued_bytes_ -= line.text.size();
      writing_ = true;
      room_.notify_all();
      lock.unlock();
      write_whole(line.fd, line.text);
      lock.lock();
      writing_ = false;
      if (lines_.empty()) written_.notify_all();
    }
  }

  bool direct_ = false;
  std::mutex mutex_;
  std::condition_variable queued_, room_, written_;
  std::deque<Line> lines_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
};

std::string log_prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

void print(std::string_view text) { Writer::instance().push(STDOUT_FILENO, std::string(text)); }

void error(std::string_view text) { Writer::instance().push(STDERR_FILENO, std::string(text)); }

void println(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) line += ' ';
    line += op;
    first = false;
  }
  line += '\n';
  Writer::instance().push(STDOUT_FILENO, std::move(line));
}

void log(std::string_view message) {
  std::string line = log_prefix();
  line += message;
  if (line.back() != '\n') line += '\n';
  Writer::instance().push(STDERR_FILENO, std::move(line));
}

void fatal(std::string_view message) {
  log(message);
  finish(1);
}

void finish(int status) {
  Writer::instance().drain();
  _exit(status);
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void outlive_reader(int fd) { outlives_reader[fd] = true; }

}  // namespace console
