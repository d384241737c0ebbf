#pragma once
// The buffers a loop's receives pick from as data arrives (a provided-buffer
// ring), so an idle relay holds no buffer of its own. Buffers are added as
// bursts need them, up to a bound, and stay with the ring.
#include <cstddef>
#include <cstdint>
#include <liburing.h>
#include <memory>
#include <vector>

class BufferRing {
 public:
  static constexpr size_t kBufferSize = 16 * 1024;
  static constexpr uint16_t kGroup = 0;

  explicit BufferRing(io_uring& ring);
  ~BufferRing();
  BufferRing(const BufferRing&) = delete;
  BufferRing& operator=(const BufferRing&) = delete;

  char* data(uint16_t id) { return buffers_[id]; }

  // Hands a buffer that a receive picked back to the ring.
  void give_back(uint16_t id);

  // Adds buffers after a receive found none; false once at the bound.
  bool grow();

 private:
  static constexpr unsigned kEntries = 1024;  // the bound, a power of two
  static constexpr unsigned kGrowth = 64;

  io_uring& ring_;
  io_uring_buf_ring* shared_ = nullptr;  // the ring the kernel reads
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<char*> buffers_;  // by buffer id
};
