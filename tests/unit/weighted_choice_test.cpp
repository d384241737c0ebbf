/*
 * Tests a choice among backend records that picks the one with the fewest connections per unit of
 * weight and passes over records at a connection cap. Pool owns the records in a deque, so
 * references to them stay valid as more are added, and enters each into the choice. Counts are
 * changed through recount. The tests check proportional spread, agreement with a brute-force
 * model, even tie-breaking, the cap, and weight changes and removal.
 */
#include "backends/weighted_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backends/backend_record.h"

namespace {

// Records of the given weights, entered into a choice.
struct Pool {
  std::deque<BackendRecord> records;
  WeightedChoice choice;

  BackendRecord& add(int64_t weight, int64_t connections = 0) {
    std::string name = std::to_string(records.size()).insert(0, 1, 'b');
    // records.size() is read before the new element is added, so the id equals the record's index
    // and the name is b followed by that index.
    BackendRecord& record = records.emplace_back(std::move(name), records.size());
    record.weight = weight;
    record.connections = connections;
    choice.enter(record);
    return record;
  }

  // Takes one connection on the chosen record, as a lease does.
  BackendRecord* lease(int64_t cap = INT64_MAX) {
    BackendRecord* chosen = choice.least_loaded(cap);
    // The count is raised through recount, the way every test here changes a count the choice
    // tracks.
    if (chosen) choice.recount(*chosen, chosen->connections + 1);
    return chosen;
  }
};

TEST(WeightedChoice, SpreadsConnectionsInProportionToWeight) {
  Pool pool;
  BackendRecord& light = pool.add(1);
  BackendRecord& heavy = pool.add(3);
  for (int i = 0; i < 400; ++i) ASSERT_NE(pool.lease(), nullptr);
  EXPECT_NEAR(light.connections, 100, 1);
  EXPECT_NEAR(heavy.connections, 300, 1);
}

// Against a model: the record chosen always has the least count / weight.
TEST(WeightedChoice, AlwaysTakesTheLeastLoadPerWeight) {
  Pool pool;
  for (int64_t weight : {1, 2, 2, 5, 7, 256, 1, 3}) pool.add(weight);
  for (int step = 0; step < 3000; ++step) {
    BackendRecord* chosen = pool.choice.least_loaded(INT64_MAX);
    ASSERT_NE(chosen, nullptr);
    for (const BackendRecord& other : pool.records)
      ASSERT_LE(chosen->connections * other.weight, other.connections * chosen->weight);
    pool.choice.recount(*chosen, chosen->connections + 1);
    // Now and then a connection ends somewhere.
    if (step % 3 == 0) {
      BackendRecord& ending = pool.records[static_cast<size_t>(step / 3) % pool.records.size()];
      if (ending.connections > 0) pool.choice.recount(ending, ending.connections - 1);
    }
  }
}

// Tied across weights: each tied record equally likely, however many of
// them share a weight.
TEST(WeightedChoice, TiesAcrossWeightsAreEquallyLikelyPerRecord) {
  Pool pool;
  BackendRecord& single = pool.add(1, 1);
  for (int i = 0; i < 9; ++i) pool.add(2, 2);
  // The loads per weight are single 1/1, the nine 2/2 each 1, and this record 5/4 = 1.25, so
  // exactly ten records tie at 1.
  pool.add(4, 5);  // more loaded: never chosen
  std::map<const BackendRecord*, int> chosen;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) ++chosen[pool.choice.least_loaded(INT64_MAX)];
  EXPECT_EQ(chosen.size(), 10u);
  // With ten tied records, each should take about 2000 of the 20000 draws; the tolerance is 500.
  EXPECT_NEAR(chosen[&single], kDraws / 10, kDraws / 40);
  EXPECT_EQ(chosen.count(&pool.records.back()), 0u);
}

TEST(WeightedChoice, PassesOverRecordsAtTheCap) {
  Pool pool;
  BackendRecord& light = pool.add(1);
  BackendRecord& heavy = pool.add(4);
  std::vector<BackendRecord*> taken;
  while (BackendRecord* chosen = pool.lease(2)) taken.push_back(chosen);
  // A cap of 2 stops both records at two connections whatever their weight, so four leases succeed
  // and the fifth returns null.
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(light.connections, 2);
  EXPECT_EQ(heavy.connections, 2);
  pool.choice.recount(light, 1);
  // Lowering light below the cap makes it the only record eligible again.
  EXPECT_EQ(pool.lease(2), &light);
}

TEST(WeightedChoice, WeightChangeAndLeavingTakeEffect) {
  Pool pool;
  BackendRecord& a = pool.add(1, 3);
  BackendRecord& b = pool.add(1, 2);
  EXPECT_EQ(pool.choice.least_loaded(INT64_MAX), &b);
  pool.choice.leave(a);
  a.weight = 4;  // 3 / 4 beats 2 / 1
  pool.choice.enter(a);
  EXPECT_EQ(pool.choice.least_loaded(INT64_MAX), &a);
  pool.choice.leave(a);
  pool.choice.leave(b);
  EXPECT_TRUE(pool.choice.empty());
  EXPECT_EQ(pool.choice.least_loaded(INT64_MAX), nullptr);
}

}  // namespace
