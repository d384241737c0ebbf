#pragma once
#include <cstddef>
#include <memory>
#include <vector>

// A relay direction holds a buffer of its own only while its destination
// cannot take what arrived, so idle relays cost no buffer. Buffers are
// recycled per thread: a direction always runs on the loop, and so the
// thread, of its relay.
class PooledBuffer {
 public:
  static constexpr size_t kSize = 64 * 1024;

  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  char* data() { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
};
