/*
 * Turns a HandoverState into bytes and back. encode_handover writes the mark, the version and the
 * body length, then the body: fixed-width little-endian integers, with each address as a 4-byte
 * length followed by its bytes. A receiver calls decode_handover_header on the first
 * kHandoverHeaderSize bytes and reads as many body bytes as that header announces. It then passes
 * them, with the header's version, to decode_handover_body. Reader does the reading for both and
 * flags, rather than throws, when input runs out.
 */
#include "main/handover_message.h"

#include "backends/weighted_choice.h"

namespace {

constexpr std::string_view kMark = "MLZH";
// Far more than 100,000 backends of the longest addresses take.
constexpr uint64_t kLargestBody = uint64_t{1} << 30;

// Writes the lowest `bytes` bytes of `value`, low byte first: 0x0102 written with 4 bytes gives 02
// 01 00 00.
void put(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads from the front of a byte string, noting when it runs short.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  // On a short read it empties what is left, so every later take also comes back 0 or empty, and
  // the caller need only check cut_short once, after a run of reads.
  uint64_t take(size_t bytes) {
    if (rest_.size() < bytes) {
      short_ = true;
      rest_ = {};
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    rest_.remove_prefix(bytes);
    return value;
  }

  std::string_view take_text(uint64_t size) {
    if (rest_.size() < size) {
      short_ = true;
      rest_ = {};
      return {};
    }
    std::string_view text = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return text;
  }

  bool cut_short() const { return short_; }
  size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
  bool short_ = false;
};

std::string encode_body(const HandoverState& state) {
  std::string body;
  put(body, state.proxy_listeners, 4);
  put(body, static_cast<uint64_t>(state.succeeded), 8);
  put(body, static_cast<uint64_t>(state.failed), 8);
  put(body, state.backends.size(), 8);
  for (const SavedBackend& backend : state.backends) {
    put(body, static_cast<uint64_t>(backend.state), 1);
    put(body, backend.address.size(), 4);
    body += backend.address;
    put(body, backend.draining ? 1 : 0, 1);
    put(body, static_cast<uint64_t>(backend.weight), 4);
  }
  return body;
}

}  // namespace

std::string encode_handover(const HandoverState& state) {
  const std::string body = encode_body(state);
  std::string message(kMark);
  put(message, kHandoverVersion, 4);
  put(message, body.size(), 8);
  return message + body;
}

HandoverHeader decode_handover_header(std::string_view header) {
  if (header.size() != kHandoverHeaderSize || !header.starts_with(kMark)) {
    return {std::nullopt, 0, "not a handover message"};
  }
  // Twelve bytes follow the 4-byte mark: 4 of version and 8 of body size, which with the mark make
  // the 16 of kHandoverHeaderSize.
  Reader reader(header.substr(kMark.size()));
  const uint64_t version = reader.take(4);
  if (version < kOldestHandoverVersion || version > kHandoverVersion) {
    return {std::nullopt, 0,
            "handover version " + std::to_string(version) +
                " is not understood by this binary, which speaks versions " +
                std::to_string(kOldestHandoverVersion) + " to " + std::to_string(kHandoverVersion)};
  }
  const uint64_t size = reader.take(8);
  if (size > kLargestBody) return {std::nullopt, 0, "handover message too large"};
  return {static_cast<size_t>(size), static_cast<uint32_t>(version), {}};
}

HandoverBody decode_handover_body(std::string_view body, uint32_t version) {
  // Version 1 bodies carry no drain mark or weight, so their backends come out not draining and
  // with weight 1.
  const bool with_controls = version >= 2;
  Reader reader(body);
  HandoverState state;
  state.proxy_listeners = static_cast<uint32_t>(reader.take(4));
  state.succeeded = static_cast<int64_t>(reader.take(8));
  state.failed = static_cast<int64_t>(reader.take(8));
  const uint64_t count = reader.take(8);
  // Each backend takes five bytes at least, so a count beyond that is false.
  if (count > reader.left() / 5) return {std::nullopt, "handover message cut short"};
  // Checked before reserve, so a false count cannot ask for a huge allocation: with 50 bytes left,
  // a count of 11 is refused and a count of 10 passes.
  state.backends.reserve(count);
  for (uint64_t i = 0; i < count && !reader.cut_short(); ++i) {
    const uint64_t code = reader.take(1);
    const std::string_view address = reader.take_text(reader.take(4));
    const uint64_t draining = with_controls ? reader.take(1) : 0;
    const uint64_t weight = with_controls ? reader.take(4) : 1;
    // A short read inside this backend leaves the loop, and the check after it reports the message
    // as cut short.
    if (reader.cut_short()) break;
    if (code > static_cast<uint64_t>(BackendState::kFailed)) {
      return {std::nullopt, "unknown backend state " + std::to_string(code)};
    }
    if (draining > 1) return {std::nullopt, "unknown drain mark " + std::to_string(draining)};
    if (weight < 1 || weight > static_cast<uint64_t>(kMaxWeight)) {
      return {std::nullopt, "backend weight " + std::to_string(weight) + " out of range"};
    }
    state.backends.push_back(
        {std::string(address), static_cast<BackendState>(code), draining == 1, static_cast<int64_t>(weight)});
  }
  if (reader.cut_short()) return {std::nullopt, "handover message cut short"};
  // Bytes left after the last backend mean the count and the size disagree, so the body is
  // refused.
  if (reader.left() != 0) return {std::nullopt, "handover message too long"};
  return {std::move(state), {}};
}
