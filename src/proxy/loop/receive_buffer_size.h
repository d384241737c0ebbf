#pragma once
// The size of every buffer of the data path, shared by the loops and the
// relays: what one receive takes at most, and so what a loop's receive
// buffers and a direction's own buffer for what a send leaves over hold.
#include <cstddef>

// Large enough for a batch of pipelined mid-size messages in one receive and
// one send.
inline constexpr size_t kReceiveBufferSize = 64 * 1024;
