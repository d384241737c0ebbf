#pragma once
// The buffers a loop's receives pick from as data arrives (a provided-buffer
// ring), so an idle relay holds no buffer of its own. Buffers are added as
// bursts need them, up to a bound, and stay with the ring.
#include <cstddef>
#include <cstdint>
#include <liburing.h>
#include <memory>
#include <vector>

#include "proxy/loop/receive_buffer_size.h"

// Each buffer holds kReceiveBufferSize, what one receive takes.
class BufferRing {
 public:
  static constexpr uint16_t kGroup = 0;
  static constexpr unsigned kEntries = 256;  // the bound, a power of two
  // The ring of buffer addresses, which the kernel pins and charges to
  // RLIMIT_MEMLOCK; the buffers themselves are ordinary memory.
  static constexpr size_t kLockedBytes = kEntries * sizeof(io_uring_buf);

  explicit BufferRing(io_uring& ring);
  ~BufferRing();
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  // The buffer a receive's completion names; it is the receiver's until
  // given back.
  char* lend(uint16_t id);

  // Hands a lent buffer back to the ring.
  void give_back(uint16_t id);

  // Adds buffers after a receive found none; false once at the bound.
  bool grow();

 private:
  static constexpr unsigned kGrowth = 16;

  io_uring& ring_;
  io_uring_buf_ring* shared_ = nullptr;  // the ring the kernel reads
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<char*> buffers_;  // by buffer id
  std::vector<bool> in_ring_;   // by buffer id, for the checks
};
