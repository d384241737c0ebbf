/*
 * Writes HandoverState values with encode_handover and reads them back as a new process does:
 * decode_handover_header on the fixed-size header, then a length check, then decode_handover_body
 * at the version the header gave. Some bodies are also built by hand or patched byte by byte,
 * which pins the layout. That layout is little-endian counts, then per backend a state byte, a
 * four-byte address length and the address, and from version 2 a drain mark and a four-byte
 * weight. Tables check the exact refusal text for bad headers and bad bodies.
 */
#include "main/handover_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"

namespace {

// Three backends in ring order. The second is draining with weight 256. The third has weight 3 and
// an 11-byte name holding a newline and a NUL, built with its length so the string keeps the bytes
// after the NUL.
HandoverState sample_state() {
  return {8, 3, 1,
          {{"127.0.0.1:9000", BackendState::kOnline},
           {"[::1]:9001", BackendState::kFailed, true, 256},
           {std::string("odd\n\0name:1", 11), BackendState::kOnline, false, 3}}};
}

// The whole message read back as a new process reads it.
std::optional<HandoverState> round_trip(const std::string& message, std::string& error) {
  const HandoverHeader header = decode_handover_header(message.substr(0, kHandoverHeaderSize));
  // An empty body_size is how the header decoder refuses; its error says why.
  if (!header.body_size) {
    error = header.error;
    return std::nullopt;
  }
  const std::string body = message.substr(kHandoverHeaderSize);
  // The header decoder only reports the declared size, so the caller must check that the bytes
  // received match it.
  if (body.size() != *header.body_size) {
    error = "length";
    return std::nullopt;
  }
  HandoverBody decoded = decode_handover_body(body, header.version);
  error = decoded.error;
  return decoded.state;
}

TEST(HandoverMessage, ReadsBackWhatWasWritten) {
  // An all-default state, a minimal one with no backends, and the full sample must each come back
  // equal to what was written.
  for (const HandoverState& state : {HandoverState{}, HandoverState{1, 0, 0, {}}, sample_state()}) {
    std::string error;
    const std::optional<HandoverState> read = round_trip(encode_handover(state), error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, state);
  }
}

TEST(HandoverMessage, KeepsTheRingOrderStatesAndControls) {
  std::string error;
  const std::optional<HandoverState> read = round_trip(encode_handover(sample_state()), error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->backends.size(), 3u);
  EXPECT_EQ(read->backends[1].address, "[::1]:9001");
  EXPECT_EQ(read->backends[1].state, BackendState::kFailed);
  EXPECT_TRUE(read->backends[1].draining);
  EXPECT_EQ(read->backends[1].weight, 256);
  EXPECT_EQ(read->backends[2].weight, 3);
}

// Written as a binary of version 1 writes it: no controls after an address.
std::string version_one_body(const std::string& address, uint8_t state) {
  // A 4-byte listener count, two 8-byte counts and an 8-byte backend count make 28 bytes before
  // the first state byte, which is kStateAt below.
  std::string body(4, '\0');
  body[0] = 1;  // one proxy listener
  body += std::string(16, '\0');  // no handovers before
  body += std::string(1, '\x01') + std::string(7, '\0');  // one backend
  body += static_cast<char>(state);
  // The address length goes in as four little-endian bytes with only the low one set, so addresses
  // here must be under 256 bytes.
  body += static_cast<char>(address.size()) + std::string(3, '\0');
  return body + address;
}

TEST(HandoverMessage, ReadsVersionOneWithoutControls) {
  // Read as version 1, state code 1 comes back as kFailed. The controls it lacks default to not
  // draining and weight 1.
  const HandoverBody read = decode_handover_body(version_one_body("a:1", 1), 1);
  ASSERT_TRUE(read.state) << read.error;
  const std::vector<SavedBackend> expected{{"a:1", BackendState::kFailed, false, 1}};
  EXPECT_EQ(read.state->backends, expected);
}

struct BadHeader {
  const char* name;
  std::string header;
  std::string error;
};

class HandoverHeaderRefusal : public testing::TestWithParam<BadHeader> {};

TEST_P(HandoverHeaderRefusal, SaysWhy) {
  const HandoverHeader header = decode_handover_header(GetParam().header);
  EXPECT_FALSE(header.body_size);
  EXPECT_EQ(header.error, GetParam().error);
}

// The four-byte mark, then the version as 4 and the body size as 8 little-endian bytes, 16 in all;
// the Short row keeps only 15 of them.
std::string header_of(uint32_t version, uint64_t size) {
  std::string header = "MLZH";
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(version >> (8 * i)));
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<char>(size >> (8 * i)));
  return header;
}

// A version outside 1 to 2 is named in the error. A declared body of 1 << 40 bytes is refused from
// the header alone.
INSTANTIATE_TEST_SUITE_P(
    Table, HandoverHeaderRefusal,
    testing::Values(
        BadHeader{"Empty", "", "not a handover message"},
        BadHeader{"OtherMark", "GET / HTTP/1.1\r\n", "not a handover message"},
        BadHeader{"Short", header_of(1, 0).substr(0, 15), "not a handover message"},
        BadHeader{"NewerVersion", header_of(3, 10),
                  "handover version 3 is not understood by this binary, which speaks versions 1 to 2"},
        BadHeader{"VersionZero", header_of(0, 10),
                  "handover version 0 is not understood by this binary, which speaks versions 1 to 2"},
        BadHeader{"HugeBody", header_of(1, uint64_t{1} << 40), "handover message too large"}),
    kCaseName);

struct BadBody {
  const char* name;
  std::string body;
  std::string error;
};

class HandoverBodyRefusal : public testing::TestWithParam<BadBody> {};

TEST_P(HandoverBodyRefusal, SaysWhy) {
  // Bodies here are read at the current version, which expects a drain mark and a weight after
  // each address.
  const HandoverBody body = decode_handover_body(GetParam().body, kHandoverVersion);
  EXPECT_FALSE(body.state);
  EXPECT_EQ(body.error, GetParam().error);
}

std::string body_of(const HandoverState& state) {
  return encode_handover(state).substr(kHandoverHeaderSize);
}

// One backend "a:1": its state code sits after the listener count, the two
// counts and the backend count, its controls after its address.
constexpr size_t kStateAt = 28;
// 28 + 1 state byte + 4 length bytes + the 3 bytes of "a:1" = 36, where the drain mark sits; the
// weight follows in bytes 37 to 40.
constexpr size_t kDrainAt = kStateAt + 1 + 4 + 3;

std::string with_byte(size_t at, char value) {
  std::string body = body_of({1, 0, 0, {{"a:1", BackendState::kOnline}}});
  body[at] = value;
  return body;
}

std::string with_weight(uint32_t weight) {
  std::string body = body_of({1, 0, 0, {{"a:1", BackendState::kOnline}}});
  // Writes the weight little-endian over its four bytes, so 257 becomes 01 01 00 00. Weights 0 and
  // 257 are refused, while the sample's 256 reads back.
  for (size_t i = 0; i < 4; ++i) body[kDrainAt + 1 + i] = static_cast<char>(weight >> (8 * i));
  return body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandoverBodyRefusal,
    testing::Values(
        BadBody{"Empty", "", "handover message cut short"},
        BadBody{"CutInAnAddress", body_of(sample_state()).substr(0, 40), "handover message cut short"},
        BadBody{"CountBeyondTheBytes", body_of({1, 0, 0, {}}).substr(0, 20) + std::string(8, '\xff'),
                "handover message cut short"},
        BadBody{"TrailingBytes", body_of(sample_state()) + "x", "handover message too long"},
        BadBody{"UnknownState", with_byte(kStateAt, 2), "unknown backend state 2"},
        BadBody{"UnknownDrainMark", with_byte(kDrainAt, 2), "unknown drain mark 2"},
        BadBody{"WeightZero", with_weight(0), "backend weight 0 out of range"},
        BadBody{"WeightAboveTheMost", with_weight(257), "backend weight 257 out of range"},
        BadBody{"VersionOneReadAsTwo", version_one_body("a:1", 0), "handover message cut short"}),
    kCaseName);

}  // namespace
