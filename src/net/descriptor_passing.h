#pragma once
// Bytes and descriptors over a blocking Unix stream socket, as one process
// hands its listeners to the next. Each call either does all it was asked
// or fails, with errno telling why (0 for an early end of stream).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/unique_fd.h"

bool send_bytes(int channel, std::string_view bytes);
std::optional<std::string> receive_bytes(int channel, size_t size);

// The descriptors go in batches, each beside one byte of the stream, since
// the kernel takes a few hundred at most at once.
bool send_descriptors(int channel, const std::vector<int>& descriptors);
// Received close-on-exec.
std::optional<std::vector<UniqueFd>> receive_descriptors(int channel, size_t count);

// Sends and receives on `channel` fail once `seconds` pass without progress.
void limit_waits(int channel, int seconds);
