#pragma once
// Whole lines a loop writes to a descriptor without ever blocking: they
// gather in a bounded buffer of the loop and go out at the end of each turn
// in writes of whole lines, at most PIPE_BUF bytes each, so lines written by
// other loops to the same pipe never land inside one of them. A reader that
// cannot keep up loses lines, counted, rather than hold the loop or take
// memory without bound; while bytes wait, a timer tries again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/unique_fd.h"
#include "proxy/loop/timer_wheel.h"

// A stream of the process opened for writes that never block, leaving the
// stream's own descriptor as it was for everything else written to it.
struct LogStream {
  UniqueFd fd;
  bool socket = false;  // written with send(MSG_DONTWAIT)
};
LogStream open_log_stream(int stream_fd);

class LogWriter final : private Timer {
 public:
  // Writes to `stream`, which outlives it, or nowhere without one.
  LogWriter(const LogStream* stream, TimerWheel& timers) : stream_(stream), timers_(timers) {}

  bool on() const { return stream_ != nullptr; }

  // Emptied for the caller to format a line into, its room kept.
  std::string& scratch() {
    scratch_.clear();
    return scratch_;
  }

  // Queues `line`, which ends with a newline, or drops it when the buffer is
  // full.
  void add(std::string_view line);

  // Writes what the descriptor takes now.
  void flush() {
    if (!pending_.empty()) write_some();
  }

 private:
  static constexpr size_t kBufferBytes = 16 * 1024;

  void write_some();
  ssize_t write_chunk(std::string_view chunk) const;
  void expired() override { flush(); }

  const LogStream* stream_;
  TimerWheel& timers_;
  std::string scratch_;
  std::string pending_;
};
