#include "backends/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

const std::string A = "10.0.0.1:80";
const std::string B = "10.0.0.2:80";
const std::string C = "10.0.0.3:80";
const std::string D = "10.0.0.4:80";

// The document a ring of plain addresses must give: each member linked to its
// neighbours in ring order, members sorted by address.
std::string ring_doc(const std::vector<std::string>& ring, const std::set<std::string>& failed = {}) {
  std::map<std::string, std::string> members;
  const size_t n = ring.size();
  for (size_t i = 0; i < n; ++i) {
    members[ring[i]] = std::string("{\"State\":") + (failed.contains(ring[i]) ? "1" : "0") +
                       ",\"NextAddress\":\"" + ring[(i + 1) % n] + "\",\"PreAddress\":\"" +
                       ring[(i + n - 1) % n] + "\"}";
  }
  std::string doc = "{";
  for (const auto& [name, value] : members) {
    if (doc.size() > 1) doc += ',';
    doc += "\"" + name + "\":" + value;
  }
  return doc + "}";
}

struct RingCase {
  std::string name;
  std::function<void(Registry&)> ops;
  std::vector<std::string> ring;
  std::set<std::string> failed{};
};

class Ring : public testing::TestWithParam<RingCase> {};

TEST_P(Ring, KeepsLinksAndSize) {
  const RingCase& c = GetParam();
  Registry registry;
  c.ops(registry);
  EXPECT_EQ(registry.to_json(), ring_doc(c.ring, c.failed));
  EXPECT_EQ(registry.size(), c.ring.size());
}

// A backend added after a change lands between the tail and the head, so it
// shows where both ended up.
INSTANTIATE_TEST_SUITE_P(
    Registry, Ring,
    testing::Values(
        RingCase{"Empty", [](Registry&) {}, {}},
        RingCase{"OneNamesItself", [](Registry& b) { b.add(A); }, {A}},
        RingCase{"AddFollowsOrderOfAdding",
                 [](Registry& b) {
                   b.add(C);
                   b.add(A);
                   b.add(B);
                 },
                 {C, A, B}},
        RingCase{"DeleteHeadMakesSuccessorHead",
                 [](Registry& b) {
                   b.add_list({A, B, C});
                   b.remove(A);
                   b.add(D);
                 },
                 {B, C, D}},
        RingCase{"DeleteTailMakesPredecessorTail",
                 [](Registry& b) {
                   b.add_list({A, B, C});
                   b.remove(C);
                   b.add(D);
                 },
                 {A, B, D}},
        RingCase{"DeleteMiddleJoinsNeighbours",
                 [](Registry& b) {
                   b.add_list({A, B, C});
                   b.remove(B);
                   b.add(D);
                 },
                 {A, C, D}},
        RingCase{"DeleteOfTwoLeavesOneNamingItself",
                 [](Registry& b) {
                   b.add_list({A, B});
                   b.remove(A);
                 },
                 {B}},
        RingCase{"DeleteLastEmptiesRing",
                 [](Registry& b) {
                   b.add(A);
                   b.remove(A);
                 },
                 {}},
        RingCase{"AddAfterEmptyingStartsNewRing",
                 [](Registry& b) {
                   b.add_list({A, B});
                   b.remove(B);
                   b.remove(A);
                   b.add(C);
                 },
                 {C}},
        RingCase{"ReAddAfterDeleteIsNewOnlineTail",
                 [](Registry& b) {
                   b.add_list({A, B, C});
                   b.set_state(A, BackendState::kFailed);
                   b.remove(A);
                   b.add(A);
                 },
                 {B, C, A}},
        RingCase{"AddOfPresentChangesNothing",
                 [](Registry& b) {
                   b.add_list({A, B});
                   b.set_state(A, BackendState::kFailed);
                   b.add(A);
                   b.add_list({B, A});
                 },
                 {A, B},
                 {A}},
        RingCase{"AddListCountsDuplicatesOnceInFirstPlace",
                 [](Registry& b) { b.add_list({A, B, A, C, B}); }, {A, B, C}},
        RingCase{"AddListExtendsExistingRing",
                 [](Registry& b) {
                   b.add(B);
                   b.add_list({A, B, C});
                 },
                 {B, A, C}},
        RingCase{"EmptyAddressNeverAdded",
                 [](Registry& b) {
                   b.add("");
                   b.add_list({"", A, ""});
                   b.add("");
                 },
                 {A}},
        RingCase{"AbsentAddressChangesNothing",
                 [](Registry& b) {
                   b.add_list({A, B});
                   b.remove(C);
                   b.remove("");
                   b.set_state(C, BackendState::kFailed);
                 },
                 {A, B}}),
    kCaseName);

TEST(RegistryJson, MatchesThreeBackendExampleByteForByte) {
  Registry registry;
  registry.add_list({C, A, B});
  registry.set_state(C, BackendState::kFailed);
  EXPECT_EQ(registry.to_json(),
            R"({"10.0.0.1:80":{"State":0,"NextAddress":"10.0.0.2:80","PreAddress":"10.0.0.3:80"},)"
            R"("10.0.0.2:80":{"State":0,"NextAddress":"10.0.0.3:80","PreAddress":"10.0.0.1:80"},)"
            R"("10.0.0.3:80":{"State":1,"NextAddress":"10.0.0.1:80","PreAddress":"10.0.0.2:80"}})");
}

TEST(RegistryJson, WritesStateWhole) {
  Registry registry;
  registry.add(A);
  registry.set_state(A, static_cast<BackendState>(-7));
  EXPECT_EQ(registry.to_json(),
            R"({"10.0.0.1:80":{"State":-7,"NextAddress":"10.0.0.1:80","PreAddress":"10.0.0.1:80"}})");
}

TEST(RegistryJson, SortsRawAddressesBytewise) {
  // Escaping would reorder "a&" after "a0", and signed chars would put the
  // non-ASCII address first.
  Registry registry;
  registry.add_list({"\xc3\xa9", "z", "a0", "a&", "a", "a:80", "a:8"});
  const std::string doc = registry.to_json();
  std::vector<size_t> places;
  for (const char* name : {"\"a\":", "\"a\\u0026\":", "\"a0\":", "\"a:8\":", "\"a:80\":", "\"z\":",
                           "\"\xc3\xa9\":"}) {
    places.push_back(doc.find(name));
    ASSERT_NE(places.back(), std::string::npos) << name << " in " << doc;
  }
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << doc;
}

TEST(RegistryJson, EscapesNamesAndLinksAlike) {
  Registry registry;
  registry.add_list({"<x>", "y"});
  EXPECT_EQ(registry.to_json(),
            R"({"\u003cx\u003e":{"State":0,"NextAddress":"y","PreAddress":"y"},)"
            R"("y":{"State":0,"NextAddress":"\u003cx\u003e","PreAddress":"\u003cx\u003e"}})");
}

// Holds `n` connections on `target`, every other backend of `all` being
// failed meanwhile and online again afterwards.
std::vector<ConnLease> hold(Registry& registry, const std::vector<std::string>& all,
                            const std::string& target, int n) {
  for (const std::string& address : all) {
    if (address != target) registry.set_state(address, BackendState::kFailed);
  }
  std::vector<ConnLease> leases;
  for (int i = 0; i < n; ++i) {
    leases.push_back(registry.lease_least_loaded());
    EXPECT_EQ(leases.back().address(), target);
  }
  for (const std::string& address : all) registry.set_state(address, BackendState::kOnline);
  return leases;
}

// The backends that single selections choose, each given back at once:
// exactly the online ones with the lowest count, with overwhelming
// likelihood since ties vary from call to call.
std::set<std::string> lowest(Registry& registry) {
  std::set<std::string> chosen;
  for (int i = 0; i < 200; ++i) chosen.insert(registry.lease_least_loaded().address());
  return chosen;
}

TEST(LeaseLeastLoaded, EmptyRegistryGivesEmptyLease) {
  Registry registry;
  ConnLease lease = registry.lease_least_loaded();
  EXPECT_FALSE(lease);
  EXPECT_EQ(lease.address(), "");
}

TEST(LeaseLeastLoaded, ChoosesFewestConnectionsAmongOnline) {
  Registry registry;
  const std::vector<std::string> all = {A, B, C, D};
  registry.add_list(all);
  auto on_a = hold(registry, all, A, 3);
  auto on_b = hold(registry, all, B, 2);
  auto on_c = hold(registry, all, C, 5);
  registry.set_state(D, BackendState::kFailed);

  ConnLease chosen = registry.lease_least_loaded();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen.address(), B);
  // B now carries 3, as A does.
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
}

TEST(LeaseLeastLoaded, TiesVaryAndAlternateWhileHeld) {
  Registry registry;
  registry.add_list({A, B, C});
  registry.set_state(C, BackendState::kFailed);
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));

  for (int i = 0; i < 50; ++i) {
    ConnLease first = registry.lease_least_loaded();
    ConnLease second = registry.lease_least_loaded();
    EXPECT_NE(first.address(), second.address());
    EXPECT_NE(second.address(), C);
  }
}

TEST(LeaseLeastLoaded, AllFailedGivesEmptyLeaseAndCountsNothing) {
  Registry registry;
  const std::vector<std::string> all = {A, B};
  registry.add_list(all);
  auto on_a = hold(registry, all, A, 1);
  registry.set_state(A, BackendState::kFailed);
  registry.set_state(B, BackendState::kFailed);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(registry.lease_least_loaded());

  registry.set_state(A, BackendState::kOnline);
  registry.set_state(B, BackendState::kOnline);
  ConnLease next = registry.lease_least_loaded();
  EXPECT_EQ(next.address(), B);
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
}

TEST(LeaseLeastLoaded, SkipsEveryStateButOnline) {
  Registry registry;
  registry.add_list({A, B, C});
  registry.set_state(A, BackendState::kFailed);
  registry.set_state(C, static_cast<BackendState>(2));
  EXPECT_EQ(lowest(registry), (std::set<std::string>{B}));
}

TEST(ConnLease, GivesCountBackExactlyOnce) {
  Registry registry;
  const std::vector<std::string> all = {A, B};
  registry.add_list(all);
  auto on_a = hold(registry, all, A, 2);
  auto on_b = hold(registry, all, B, 1);

  on_a[0].release();
  on_a[0].release();
  EXPECT_FALSE(on_a[0]);
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
  on_a.erase(on_a.begin());
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
  on_a.clear();
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A}));
}

TEST(ConnLease, MovedFromGivesNothingBack) {
  Registry registry;
  const std::vector<std::string> all = {A, B};
  registry.add_list(all);
  auto on_b = hold(registry, all, B, 1);
  ConnLease kept;
  {
    auto on_a = hold(registry, all, A, 1);
    kept = std::move(on_a[0]);
    EXPECT_FALSE(on_a[0]);
  }
  EXPECT_EQ(kept.address(), A);
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
  ConnLease moved(std::move(kept));
  kept.release();
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
  moved.release();
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A}));
}

TEST(ConnLease, AssigningOverHeldLeaseGivesItBack) {
  Registry registry;
  const std::vector<std::string> all = {A, B};
  registry.add_list(all);
  auto on_a = hold(registry, all, A, 1);
  auto on_b = hold(registry, all, B, 1);
  on_a[0] = std::move(on_b[0]);
  EXPECT_EQ(on_a[0].address(), B);
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A}));
  on_a[0].release();
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
}

TEST(ConnLease, OutlivingItsRecordLeavesNewRecordAlone) {
  Registry registry;
  const std::vector<std::string> all = {A, B};
  registry.add_list(all);
  auto old_a = hold(registry, all, A, 1);
  registry.remove(A);
  registry.add(A);
  auto new_a = hold(registry, all, A, 1);
  auto on_b = hold(registry, all, B, 1);

  old_a.clear();
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
  new_a.clear();
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A}));
}

TEST(ConnLease, OutlivingDeletedRecordNeverDrivesCountBelowZero) {
  Registry registry;
  const std::vector<std::string> all = {A, B};
  registry.add_list(all);
  auto old_a = hold(registry, all, A, 2);
  registry.remove(A);
  registry.add(A);
  old_a.clear();
  // A fresh A at zero, B at zero: one held selection each, whichever first.
  ConnLease first = registry.lease_least_loaded();
  ConnLease second = registry.lease_least_loaded();
  EXPECT_EQ((std::set<std::string>{first.address(), second.address()}), (std::set<std::string>{A, B}));
}

TEST(Recovery, ListsFailedInVaryingOrder) {
  Registry registry;
  registry.add_list({A, B, C, D});
  registry.set_state(A, BackendState::kFailed);
  registry.set_state(C, BackendState::kFailed);
  registry.set_state(D, static_cast<BackendState>(2));
  std::set<std::string> firsts;
  for (int i = 0; i < 200; ++i) {
    std::vector<FailedBackend> failed = registry.failed_backends();
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ((std::set<std::string>{failed[0].address, failed[1].address}),
              (std::set<std::string>{A, C}));
    firsts.insert(failed[0].address);
  }
  EXPECT_EQ(firsts, (std::set<std::string>{A, C}));
}

TEST(Recovery, MarksOnlineOnlySameRecordStillFailed) {
  Registry registry;
  registry.add_list({A, B, C, D});
  for (const std::string& address : {A, B, C, D}) registry.set_state(address, BackendState::kFailed);
  const std::vector<FailedBackend> failed = registry.failed_backends();

  registry.remove(A);  // gone: not revived
  registry.remove(B);  // gone and back: keeps its new record's state
  registry.add(B);
  registry.set_state(B, BackendState::kFailed);
  registry.set_state(C, BackendState::kOnline);  // back already: no second message

  EXPECT_EQ(registry.mark_online(failed), std::vector<std::string>{D});
  EXPECT_EQ(registry.to_json(), ring_doc({C, D, B}, {B}));
  EXPECT_EQ(registry.mark_online(registry.failed_backends()), std::vector<std::string>{B});
}

TEST(Recovery, MarkOnlineKeepsGivenOrder) {
  Registry registry;
  registry.add_list({A, B, C});
  for (const std::string& address : {A, B, C}) registry.set_state(address, BackendState::kFailed);
  std::vector<FailedBackend> failed = registry.failed_backends();
  std::vector<std::string> order;
  for (const FailedBackend& f : failed) order.push_back(f.address);
  EXPECT_EQ(registry.mark_online(failed), order);
  EXPECT_EQ(registry.to_json(), ring_doc({A, B, C}));
}

}  // namespace

namespace {

BackendMetrics metrics_of(const Registry& registry, const std::string& address) {
  for (const BackendMetrics& m : registry.metrics()) {
    if (m.address == address) return m;
  }
  ADD_FAILURE() << address << " has no metrics";
  return {};
}

TEST(RegistryMetrics, CountLeasesFailuresRecoveriesAndTraffic) {
  Registry registry;
  registry.add_list({A, B});
  registry.set_state(B, BackendState::kFailed);
  {
    ConnLease first = registry.lease_least_loaded();
    ConnLease second = registry.lease_least_loaded();
    first.traffic().add(kToBackend, 100);
    second.traffic().add(kToClient, 7);
    const BackendMetrics held = metrics_of(registry, A);
    EXPECT_EQ(held.open_connections, 2);
    EXPECT_EQ(held.connections_total, 2);
  }
  registry.mark_connect_failed(A);
  registry.mark_connect_failed(A);
  registry.mark_online(registry.failed_backends());

  const BackendMetrics a = metrics_of(registry, A);
  EXPECT_EQ(a.state, BackendState::kOnline);
  EXPECT_EQ(a.open_connections, 0);
  EXPECT_EQ(a.connections_total, 2);
  EXPECT_EQ(a.connect_failures, 2);
  EXPECT_EQ(a.recoveries, 1);
  EXPECT_EQ(a.bytes_to_backend, 100);
  EXPECT_EQ(a.bytes_to_client, 7);
  EXPECT_EQ(metrics_of(registry, B).recoveries, 1);
}

TEST(RegistryMetrics, DeletedBackendGoesAwayAndComesBackFromZero) {
  Registry registry;
  registry.add_list({A, B});
  ConnLease old = std::move(hold(registry, {A, B}, A, 1).front());
  old.traffic().add(kToBackend, 5);
  registry.mark_connect_failed(A);
  registry.remove(A);
  EXPECT_EQ(registry.metrics().size(), 1u);
  EXPECT_EQ(registry.metrics().front().address, B);

  registry.add(A);
  // A relay still open to the deleted record counts where nobody sees it.
  old.traffic().add(kToBackend, 5);
  const BackendMetrics fresh = metrics_of(registry, A);
  EXPECT_EQ(fresh.connections_total, 0);
  EXPECT_EQ(fresh.connect_failures, 0);
  EXPECT_EQ(fresh.bytes_to_backend, 0);
}

TEST(ShardedCounters, ThreadsAddWithoutLosingCounts) {
  ShardedCounters<2> counters;
  std::vector<std::thread> threads;
  for (size_t shard = 0; shard < 3; ++shard) {
    threads.emplace_back([&counters, shard] {
      claim_thread_shard(std::min(shard, usable_cores()));
      for (int i = 0; i < 10000; ++i) counters.add(1, 2);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counters.sum(1), 60000);
  EXPECT_EQ(counters.sum(0), 0);
}

}  // namespace
