#pragma once
// Bulk data moved socket to pipe to socket inside the kernel with splice(2),
// so its bytes never visit user space. Both I/O engines pump bulk streams
// with it and differ only in how they wait.
#include <cstddef>
#include <memory>
#include <optional>

#include "proxy/loop/pipe.h"

// Why a pump stopped.
enum class PumpStop {
  kSourceDry,     // the source has nothing more for now
  kSinkFull,      // the destination takes nothing more for now
  kBudgetSpent,   // the source may have more, but other relays go first
  kNothingRead,   // the source gave nothing, and everything was passed on:
                  // its stream's end, or an urgent mark with the end queued
                  // behind the data past it
  kSourceFailed,  // reading the source failed
  kSinkFailed,    // writing the destination failed
};

struct PumpRun {
  PumpStop stop;
  size_t moved;      // taken from the source
  size_t passed_on;  // given to the destination
  int error;         // the errno of a failure, else 0
};

class SplicePump {
 public:
  // None when no pipe can be had (out of descriptors).
  static std::unique_ptr<SplicePump> open();

  // Moves data until a stop, at most about `budget` bytes. What the pipe
  // holds is always passed on before more is read, so it is empty at every
  // stop but kSinkFull and the failures.
  PumpRun run(int from, int to, size_t budget);

 private:
  explicit SplicePump(Pipe pipe) : pipe_(std::move(pipe)) {}

  Pipe pipe_;
  size_t in_pipe_ = 0;
};
