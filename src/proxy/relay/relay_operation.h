#pragma once
// What a relay direction asks of its I/O engine, and what comes back later.
// The direction decides; an engine only carries an operation out (io_uring:
// submits it and reaps its completion; epoll: tries the call and, when it
// would block, waits for readiness and tries again) and hands the result
// back, never from inside the call that asked for it. A splice is no
// operation: it never waits, so RelayIo::splice runs it at once and returns
// what it moved.
#include <cstddef>
#include <cstdint>

// Where a receive put its bytes: a buffer the engine lends until the
// direction gives it back.
struct ReceiveBuffer {
  char* data = nullptr;
  uint16_t id = 0;
};

// Each kind, and what each engine does for it:
//
// kReceive: into a buffer the engine lends, once the source has data.
//   io_uring: a recv that picks a buffer of the loop's buffer ring, waiting
//     first for data when the last one drained the source; -ENOBUFS when
//     the ring had none free.
//   epoll: a recv into the loop's one scratch buffer once the source is
//     readable; it never lacks a buffer.
// kSend: `data` without waiting: the destination takes all, part or none
//   (-EAGAIN).
//   io_uring: a send with MSG_DONTWAIT.  epoll: a send at once.
// kSendAll: `data` once the destination has room: it takes some or all.
//   io_uring: a send with MSG_WAITALL, which takes all or fails.
//   epoll: a send once the socket is writable, which may take part.
// kAwaitBuffers: until a receive buffer is free again, after -ENOBUFS.
//   io_uring: a place in the loop's list of receives waiting for buffers.
//   epoll: never asked.
// kAwaitSource, kAwaitSink: until the source is readable, or the
//   destination writable.
//   io_uring: a poll.  epoll: the socket's next edge, unless it is ready.
struct Operation {
  enum class Kind : uint8_t {
    kReceive,
    kSend,
    kSendAll,
    kAwaitBuffers,
    kAwaitSource,
    kAwaitSink,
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
};
