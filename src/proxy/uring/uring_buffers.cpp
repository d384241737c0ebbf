/*
 * Keeps the provided-buffer ring that receives pick from. The constructor allocates the shared
 * ring, registers it with the kernel under kGroup and adds the first kGrowth buffers. lend marks
 * the buffer a completion named as out of the ring. give_back adds it again at the ring's tail.
 * grow adds kGrowth more, up to kEntries. in_ring_ follows each buffer id, so a buffer is never
 * lent or returned twice.
 */
#include "proxy/uring/uring_buffers.h"

#include <cerrno>
#include <cstdlib>

#include "common/checks.h"
#include "proxy/uring/uring.h"

BufferRing::BufferRing(io_uring& ring) : ring_(ring) {
  void* memory = nullptr;
  // The kernel needs the ring's address to be page-aligned.
  if (posix_memalign(&memory, 4096, kEntries * sizeof(io_uring_buf)) != 0) {
    throw RingRefused("posix_memalign", ENOMEM);
  }
  shared_ = static_cast<io_uring_buf_ring*>(memory);
  io_uring_buf_ring_init(shared_);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uint64_t>(shared_);
  registration.ring_entries = kEntries;
  registration.bgid = kGroup;
  if (int error = io_uring_register_buf_ring(&ring_, &registration, 0); error < 0) {
    // A constructor that throws runs no destructor, so the memory is freed here.
    std::free(shared_);
    throw RingRefused("io_uring_register_buf_ring", -error);
  }
  grow();
}

BufferRing::~BufferRing() {
  io_uring_unregister_buf_ring(&ring_, kGroup);
  std::free(shared_);
}

char* BufferRing::lend(uint16_t id) {
  MELZO_CHECK(id < buffers_.size() && in_ring_[id], "a receive names a buffer that is not in the ring");
  in_ring_[id] = false;
  return buffers_[id];
}

void BufferRing::give_back(uint16_t id) {
  // A buffer given back twice would be handed to two receives at once.
  MELZO_CHECK(id < buffers_.size() && !in_ring_[id], "a buffer given back that is in the ring");
  in_ring_[id] = true;
  io_uring_buf_ring_add(shared_, buffers_[id], kReceiveBufferSize, id, io_uring_buf_ring_mask(kEntries), 0);
  io_uring_buf_ring_advance(shared_, 1);
}

bool BufferRing::grow() {
  // With 16 and 256, sixteen growths fill the ring, the constructor's included, and the next
  // returns false.
  if (buffers_.size() + kGrowth > kEntries) return false;
  // Left uninitialised, so a buffer costs memory only once data lands in it.
  chunks_.emplace_back(new char[kGrowth * kReceiveBufferSize]);
  char* chunk = chunks_.back().get();
  const int mask = io_uring_buf_ring_mask(kEntries);
  for (unsigned i = 0; i < kGrowth; ++i) {
    const auto id = static_cast<uint16_t>(buffers_.size());
    buffers_.push_back(chunk + i * kReceiveBufferSize);
    in_ring_.push_back(true);
    // Each buffer goes at offset i past the tail, and the single advance below publishes all of
    // them together.
    io_uring_buf_ring_add(shared_, buffers_.back(), kReceiveBufferSize, id, mask, static_cast<int>(i));
  }
  io_uring_buf_ring_advance(shared_, kGrowth);
  return true;
}
