#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "proxy/loop/receive_buffer_size.h"

// A relay direction holds a buffer of its own only while its destination
// cannot take what arrived, so idle relays cost no buffer. A buffer holds
// kReceiveBufferSize, all that one receive can leave over. Buffers are
// recycled per thread: a direction always runs on the loop, and so the
// thread, of its relay.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  char* data() { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
};
