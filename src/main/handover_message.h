#pragma once
// The message a running process hands to the process that takes its place
// on an upgrade: a fixed header (a mark, the version of the message and the
// length of what follows), then the body: how many proxy listeners come
// with it, the handover counts so far, and every backend in ring order with
// its state and the operator's controls (version 1, from older binaries,
// has no controls). The listening sockets themselves travel beside it on
// the channel. Integers are little-endian.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/registry.h"

inline constexpr uint32_t kHandoverVersion = 2;
// The oldest version still read.
inline constexpr uint32_t kOldestHandoverVersion = 1;
inline constexpr size_t kHandoverHeaderSize = 16;

struct HandoverState {
  uint32_t proxy_listeners = 0;  // the admin listener comes after them
  int64_t succeeded = 0;         // handovers before this one
  int64_t failed = 0;
  std::vector<SavedBackend> backends;
  bool operator==(const HandoverState&) const = default;
};

// The header followed by the body.
std::string encode_handover(const HandoverState& state);

struct HandoverHeader {
  std::optional<size_t> body_size;  // empty when the header is refused
  uint32_t version = 0;
  std::string error;                // then why, in a few words
};

// Refuses a header that is not one, of another version, or announcing a
// body too large to be one.
HandoverHeader decode_handover_header(std::string_view header);

struct HandoverBody {
  std::optional<HandoverState> state;  // empty when the body is refused
  std::string error;
};

// A body of message version `version`, as its header gave it.
HandoverBody decode_handover_body(std::string_view body, uint32_t version);
