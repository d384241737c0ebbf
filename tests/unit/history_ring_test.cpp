/*
 * HistoryRing keeps one sample per time slot for the last N slots. The table drives a four-slot
 * ring through puts and checks its span and each slot in it. Registry histories sampled page by
 * page and a ProcessHistory then go through history_text, whose pieces join into one JSON document
 * compared whole.
 */
#include "backends/history_ring.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/history_text.h"
#include "backends/registry.h"
#include "case_name.h"

namespace {

using SmallRing = HistoryRing<int, 4>;

struct RingCase {
  std::string name;
  std::vector<std::pair<int64_t, int>> puts;  // slot, sample
  int64_t first_slot;
  // The samples from the first slot on; nullopt where a slot has none.
  std::vector<std::optional<int>> samples;
};

class HistoryRingCases : public testing::TestWithParam<RingCase> {};

TEST_P(HistoryRingCases, HoldsTheLastSlots) {
  const RingCase& c = GetParam();
  SmallRing ring;
  for (auto [slot, sample] : c.puts) ring.put(slot, sample);
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.first_slot(), c.first_slot);
  // The span has no holes in its slot numbers: last_slot is first_slot plus the number of expected
  // entries, less one.
  EXPECT_EQ(ring.last_slot(), c.first_slot + static_cast<int64_t>(c.samples.size()) - 1);
  for (size_t i = 0; i < c.samples.size(); ++i) {
    const int* sample = ring.at(c.first_slot + static_cast<int64_t>(i));
    // A null pointer maps to nullopt, so a missing sample and a held one compare in the same
    // check.
    EXPECT_EQ(sample ? std::optional<int>(*sample) : std::nullopt, c.samples[i]) << "slot " << i;
  }
  EXPECT_EQ(ring.at(c.first_slot - 1), nullptr);
  EXPECT_EQ(ring.at(ring.last_slot() + 1), nullptr);
}

// In FullKeepsTheNewest, six puts into four slots leave slots 3 to 6. In
// GapLongerThanTheRingBeginsAgain, slot 9 after slot 2 is past all four slots, so only 9 is kept.
// In ClockBackBeginsAgain, slot 40 after 51 drops the later slots.
INSTANTIATE_TEST_SUITE_P(
    History, HistoryRingCases,
    testing::Values(
        RingCase{"One", {{100, 7}}, 100, {7}},
        RingCase{"Consecutive", {{100, 1}, {101, 2}, {102, 3}}, 100, {1, 2, 3}},
        RingCase{"FullKeepsTheNewest", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}, 3,
                 {3, 4, 5, 6}},
        RingCase{"SkippedSlotsHaveNoSample", {{10, 1}, {13, 4}}, 10, {1, std::nullopt, std::nullopt, 4}},
        // A slot's old sample, left from the last time round, is not shown
        // for a skipped slot.
        RingCase{"SkipAfterWrapping", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 6}}, 3,
                 {3, 4, std::nullopt, 6}},
        RingCase{"GapLongerThanTheRingBeginsAgain", {{1, 1}, {2, 2}, {9, 9}}, 9, {9}},
        RingCase{"SameSlotAgainReplaces", {{5, 1}, {5, 2}}, 5, {2}},
        RingCase{"ClockBackBeginsAgain", {{50, 1}, {51, 2}, {40, 3}}, 40, {3}}),
    kCaseName);

TEST(HistoryRing, EmptyHasNoSample) {
  SmallRing ring;
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.at(0), nullptr);
}

// Registry histories sampled through pages, and the document made of them.
TEST(HistoryText, DocumentOfProcessAndBackends) {
  Registry registry;
  registry.add_list({"10.0.0.2:80", "10.0.0.1:80"});
  for (int64_t slot : {1000, 1001, 1003}) {
    std::string after;
    // With a limit of 1, each call samples one backend and returns the cursor for the next call;
    // an empty cursor means every backend was sampled for this slot.
    do after = registry.sample_history_after(after, 1, slot);
    while (!after.empty());
    // Slot 1002 is never sampled, hence the null third entry. The failure marked after slot 1001
    // shows as [[1003,1]], at the next sampled slot.
    if (slot == 1001) registry.mark_connect_failed("10.0.0.2:80");
  }
  // This backend is added after all sampling, so it has first_slot 0 and empty lists. Its invalid
  // byte reads as U+FFFD, and its raw bytes go to backend_hex.
  registry.add("\xff:1");  // not sampled yet
  ProcessHistory process;
  process.put(1002, {3, 40});
  process.put(1003, {4, 50});
  HistoryText text = history_text([&registry](std::string_view after, size_t limit) {
    return registry.history_after(after, limit);
  }, process);
  std::string document;
  for (std::string piece = text.next(); !piece.empty(); piece = text.next()) document += piece;
  EXPECT_EQ(document,
            "{\"interval_seconds\":10,"
            "\"process\":{\"first_slot\":1002,\"open_relays\":[3,4],\"clients_accepted\":[40,50]},"
            "\"backends\":["
            "{\"backend\":\"10.0.0.1:80\",\"first_slot\":1000,\"open\":[0,0,null,0],\"failed\":[]},"
            "{\"backend\":\"10.0.0.2:80\",\"first_slot\":1000,\"open\":[0,0,null,0],"
            "\"failed\":[[1003,1]]},"
            "{\"backend\":\"\\ufffd:1\",\"backend_hex\":\"ff3a31\",\"first_slot\":0,\"open\":[],"
            "\"failed\":[]}]}");
}

TEST(HistoryText, NoBackends) {
  HistoryText text = history_text(
      [](std::string_view, size_t) { return std::vector<BackendPast>{}; }, ProcessHistory{});
  // With no backends and an empty process history, the whole document comes as one piece, and the
  // next call ends the text.
  EXPECT_EQ(text.next(),
            "{\"interval_seconds\":10,\"process\":{\"first_slot\":0,\"open_relays\":[],"
            "\"clients_accepted\":[]},\"backends\":[]}");
  EXPECT_EQ(text.next(), "");
}

}  // namespace
