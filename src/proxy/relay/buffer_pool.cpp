#include "proxy/relay/buffer_pool.h"

namespace {

// Enough for the directions that wait on slow readers at once on one loop;
// beyond that buffers go back to the allocator.
constexpr size_t kMaxIdleBuffers = 64;

std::vector<std::unique_ptr<char[]>>& idle_buffers() {
  thread_local std::vector<std::unique_ptr<char[]>> idle;
  return idle;
}

}  // namespace

PooledBuffer::PooledBuffer() {
  auto& idle = idle_buffers();
  if (idle.empty()) {
    data_.reset(new char[kReceiveBufferSize]);
  } else {
    data_ = std::move(idle.back());
    idle.pop_back();
  }
}

PooledBuffer::~PooledBuffer() {
  auto& idle = idle_buffers();
  if (idle.size() < kMaxIdleBuffers) idle.push_back(std::move(data_));
}
