#pragma once
// How far a socket's peer has taken the bytes sent to it, as the kernel
// counts. The kernel holds megabytes for a slow reader and hands them on
// while the program that sent them waits: this is how it sees them leave.
#include <cstdint>

struct Delivery {
  uint64_t acknowledged = 0;  // bytes the peer has acknowledged, ever
  bool pending = false;       // bytes sent or queued that it has not
};

// Nothing pending when the kernel cannot say.
Delivery delivery_of(int fd);
