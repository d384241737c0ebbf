#include "proxy/loop/loop_balance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "case_name.h"

namespace {

constexpr int64_t kAbsent = std::numeric_limits<int64_t>::max();  // a loop that takes no part

struct BalanceCase {
  const char* name;
  size_t own;
  std::vector<int64_t> loads;
  std::optional<size_t> expected;
};

class LoopBalanceChoice : public testing::TestWithParam<BalanceCase> {};

TEST_P(LoopBalanceChoice, HandsOnlyClearlyUnevenLoads) {
  const BalanceCase& c = GetParam();
  EXPECT_EQ(loop_to_hand_to(c.own, c.loads), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopBalanceChoice,
    testing::Values(
        // Below a few connections a loop keeps every client, however idle the others.
        BalanceCase{"few_keeps_all", 0, {3, 0}, std::nullopt},
        BalanceCase{"few_alone", 0, {0}, std::nullopt},
        BalanceCase{"just_enough_to_look", 0, {4, 1}, 1},
        // The margin is 2 or an eighth of the loop's own, whichever is more.
        BalanceCase{"within_two", 0, {4, 2}, std::nullopt},
        BalanceCase{"beyond_two", 0, {5, 2}, 1},
        BalanceCase{"within_an_eighth", 1, {21, 24}, std::nullopt},
        BalanceCase{"beyond_an_eighth", 1, {20, 24}, 0},
        BalanceCase{"the_kernels_29_to_21", 0, {29, 21}, 1},
        BalanceCase{"large_within_an_eighth", 0, {800, 701}, std::nullopt},
        BalanceCase{"large_beyond_an_eighth", 0, {800, 699}, 1},
        // The least busy of several gets it; ties go to the first.
        BalanceCase{"least_of_four", 2, {9, 7, 12, 3}, 3},
        BalanceCase{"tie_to_first", 3, {6, 2, 2, 9}, 1},
        BalanceCase{"own_is_least", 1, {9, 4, 9}, std::nullopt},
        BalanceCase{"even_many", 0, {10, 10, 10, 10}, std::nullopt},
        // A loop that takes no part is never chosen.
        BalanceCase{"absent_never_chosen", 0, {12, kAbsent, 3}, 2},
        BalanceCase{"only_absent_others", 0, {12, kAbsent}, std::nullopt}),
    kCaseName);

}  // namespace
