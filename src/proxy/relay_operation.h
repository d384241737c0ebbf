#pragma once
// What a relay direction asks of its I/O engine, and what comes back. The
// direction decides; an engine only carries an operation out (io_uring:
// submits it and reaps its completion; epoll: tries the call and, when it
// would block, waits for readiness and tries again) and hands the result
// back.
#include <cstddef>
#include <cstdint>

#include "proxy/splice_pump.h"

// Where a receive put its bytes: a buffer the engine lends until the
// direction gives it back.
struct ReceiveBuffer {
  char* data = nullptr;
  uint16_t id = 0;
};

struct Operation {
  enum class Kind : uint8_t {
    kReceive,       // into a buffer of the engine's, once the source has data
    kSend,          // `data`, at once: the destination may take part or none (-EAGAIN)
    kSendAll,       // `data`, once the destination has room: it takes some or all
    kAwaitBuffers,  // the engine had no receive buffer free (-ENOBUFS)
    kSplice,        // bulk: source to pipe to destination, never waiting
    kAwaitSource,   // until the source is readable
    kAwaitSink,     // until the destination is writable
  };

  Kind kind = Kind::kReceive;
  const char* data = nullptr;
  size_t length = 0;
};

struct OperationResult {
  // Bytes moved, 0 for the end of the source's stream, or -errno.
  int value = 0;
  // A receive's bytes; the buffer is the direction's until it gives it back.
  ReceiveBuffer buffer{};
  bool has_buffer = false;
  // A splice: why it stopped, how much it took from the source and how
  // much it gave to the destination.
  PumpStop stop = PumpStop::kSourceDry;
  size_t moved = 0;
  size_t passed_on = 0;
};
