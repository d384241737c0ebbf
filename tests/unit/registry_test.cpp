/*
 * Exercises `Registry`. It keeps backends in a ring in order of adding, lists them as a JSON
 * document sorted by address, and hands out `ConnLease`s to the least-loaded online backend, each
 * lease giving its count back once. Failed records are recovered through snapshots that name the
 * record, so a backend deleted and added again is a new record that old leases and snapshots leave
 * alone. Metrics pages, drain and weight controls, a capped wait queue, and slow start are covered
 * too. Seeded random runs compare the registry to a plain model.
 */
#include "backends/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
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
  // A std::map sorts the keys bytewise, which is the order the registry must list them in.
  std::map<std::string, std::string> members;
  const size_t n = ring.size();
  for (size_t i = 0; i < n; ++i) {
    members[ring[i]] = std::string("{\"State\":") + (failed.contains(ring[i]) ? "1" : "0") +
                       ",\"NextAddress\":\"" + ring[(i + 1) % n] + "\",\"PreAddress\":\"" +
                       ring[(i + n - 1) % n] + "\"}";
  }
  std::string doc = "{";
  for (const auto& [name, value] : members) {
    // Anything past the opening brace means an entry is already written, so a comma must separate
    // the next.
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
  // `size` must count the ring's members, so an emptied ring reports 0.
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
                   // D goes between the tail and the head, so for {B, C, D} it proves B is now the
                   // head and C the tail.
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
                   // The re-added A is a fresh online record at the tail. The failed state did not
                   // survive deletion.
                   b.add(A);
                 },
                 {B, C, A}},
        RingCase{"AddOfPresentChangesNothing",
                 [](Registry& b) {
                   b.add_list({A, B});
                   b.set_state(A, BackendState::kFailed);
                   // Adding a present address leaves both its position and its failed state alone.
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
                   // B is already there, so only A and C are appended after it.
                   b.add_list({A, B, C});
                 },
                 {B, A, C}},
        RingCase{"EmptyAddressNeverAdded",
                 [](Registry& b) {
                   b.add("");
                   // Empty addresses are skipped both singly and inside a list.
                   b.add_list({"", A, ""});
                   b.add("");
                 },
                 {A}},
        RingCase{"AbsentAddressChangesNothing",
                 [](Registry& b) {
                   b.add_list({A, B});
                   b.remove(C);
                   b.remove("");
                   // Removing or setting the state of an absent address must neither fail nor
                   // disturb the ring.
                   b.set_state(C, BackendState::kFailed);
                 },
                 {A, B}}),
    kCaseName);

TEST(RegistryJson, MatchesThreeBackendExampleByteForByte) {
  Registry registry;
  registry.add_list({C, A, B});
  // The ring is C, A, B in order of adding, so A's previous link is C. The document is still
  // sorted by address.
  registry.set_state(C, BackendState::kFailed);
  EXPECT_EQ(registry.to_json(),
            R"({"10.0.0.1:80":{"State":0,"NextAddress":"10.0.0.2:80","PreAddress":"10.0.0.3:80"},)"
            R"("10.0.0.2:80":{"State":0,"NextAddress":"10.0.0.3:80","PreAddress":"10.0.0.1:80"},)"
            R"("10.0.0.3:80":{"State":1,"NextAddress":"10.0.0.1:80","PreAddress":"10.0.0.2:80"}})");
}

TEST(RegistryJson, WritesStateWhole) {
  Registry registry;
  registry.add(A);
  // The state is written as its integer value, even one outside the named states.
  registry.set_state(A, static_cast<BackendState>(-7));
  EXPECT_EQ(registry.to_json(),
            R"({"10.0.0.1:80":{"State":-7,"NextAddress":"10.0.0.1:80","PreAddress":"10.0.0.1:80"}})");
}

TEST(RegistryJson, SortsRawAddressesBytewise) {
  // Escaping would reorder "a&" after "a0", and signed chars would put the
  // non-ASCII address first.
  Registry registry;
  // The bytewise order is "a", "a&" (0x26), "a0" (0x30), "a:8", "a:80" (":" is 0x3a), "z", then
  // the 0xc3 byte taken as unsigned.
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
  // Failing every other backend forces each lease onto `target` whatever the counts. Afterwards
  // every address in `all` is set online, including any that were failed before the call.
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
  // Each lease is a temporary, released at the end of its statement, so 200 draws leave the counts
  // as they were.
  for (int i = 0; i < 200; ++i) chosen.insert(registry.lease_least_loaded().address());
  return chosen;
}

TEST(LeaseLeastLoaded, EmptyRegistryGivesEmptyLease) {
  Registry registry;
  ConnLease lease = registry.lease_least_loaded();
  // An empty lease converts to false and reports an empty address.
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
  // The counts are now A 3, B 2, C 5, with D failed, so B at 2 is the only lowest online.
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
    // A and B both start at 0. Holding `first` raises its count to 1, so `second` must go to the
    // other. Both are released at the end of each pass.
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
  // These empty leases must not have counted against anyone. Otherwise B would not be the fewest
  // at 0, against A's 1, below.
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
  // State 2 is neither online nor failed, and it still makes a backend unselectable.
  registry.set_state(C, static_cast<BackendState>(2));
  EXPECT_EQ(lowest(registry), (std::set<std::string>{B}));
}

TEST(ConnLease, GivesCountBackExactlyOnce) {
  Registry registry;
  const std::vector<std::string> all = {A, B};
  registry.add_list(all);
  // A carries 2 and B carries 1.
  auto on_a = hold(registry, all, A, 2);
  auto on_b = hold(registry, all, B, 1);

  on_a[0].release();
  // The second release must not count A down again, or A would drop below B and `lowest` would
  // give only {A}.
  on_a[0].release();
  EXPECT_FALSE(on_a[0]);
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
  // Erasing the released lease runs its destructor, which must give nothing back.
  on_a.erase(on_a.begin());
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
  on_a.clear();
  // Dropping A's last lease brings it to 0 against B's 1.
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
    // Moving leaves the source empty, so its destructor at the end of this scope gives nothing
    // back.
    EXPECT_FALSE(on_a[0]);
  }
  EXPECT_EQ(kept.address(), A);
  EXPECT_EQ(lowest(registry), (std::set<std::string>{A, B}));
  ConnLease moved(std::move(kept));
  // `kept` was moved from, so releasing it must not count A down.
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
  // Assigning over the lease held on A gives A's count back (A 0, B 1), and the target now holds
  // B's lease.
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
  // The old leases point at the deleted record. The A added next is a new record starting from
  // zero.
  registry.remove(A);
  registry.add(A);
  auto new_a = hold(registry, all, A, 1);
  auto on_b = hold(registry, all, B, 1);

  old_a.clear();
  // Releasing `old_a` must leave the new A at 1, level with B.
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
  // Two releases to the deleted record: had they reached the new A, it would sit at -2 and win
  // both leases below.
  old_a.clear();
  // A fresh A at zero, B at zero: one held selection each, whichever first.
  ConnLease first = registry.lease_least_loaded();
  ConnLease second = registry.lease_least_loaded();
  EXPECT_EQ((std::set<std::string>{first.address(), second.address()}), (std::set<std::string>{A, B}));
}

// How often each backend is chosen over `draws` selections, each given
// back at once.
std::map<std::string, int> choices(Registry& registry, int draws) {
  std::map<std::string, int> chosen;
  for (int i = 0; i < draws; ++i) ++chosen[registry.lease_least_loaded().address()];
  return chosen;
}

// Pearson's statistic of `counts` against all of them being equally likely.
double chi_square_against_uniform(const std::map<std::string, int>& counts, int draws) {
  // The expected count is the draws divided by the number of distinct backends seen, not by all
  // the backends added.
  const double expected = static_cast<double>(draws) / counts.size();
  double statistic = 0;
  for (const auto& [address, count] : counts) statistic += (count - expected) * (count - expected) / expected;
  return statistic;
}

TEST(LeaseLeastLoaded, TiesAreSpreadEvenlyAmongTheTiedOnly) {
  Registry registry;
  const std::vector<std::string> all = {A, B, C, D, "10.0.0.5:80", "10.0.0.6:80"};
  registry.add_list(all);
  // A, B and C carry 2 each; D carries 3; the fifth carries none but is
  // failed, the sixth carries 2 and is failed.
  std::vector<ConnLease> held;
  // With the loop below, this leaves A, B and C at 2, D at 3, and the sixth backend at 2. `hold`
  // sets everyone online again each time, so the failures come after.
  for (const std::string& address : {A, B, C, D, D, all[5]}) {
    for (ConnLease& lease : hold(registry, all, address, 1)) held.push_back(std::move(lease));
  }
  for (const std::string& address : {A, B, C, D, all[5]}) {
    for (ConnLease& lease : hold(registry, all, address, 1)) held.push_back(std::move(lease));
  }
  registry.set_state(all[4], BackendState::kFailed);
  registry.set_state(all[5], BackendState::kFailed);

  constexpr int kDraws = 30000;
  const std::map<std::string, int> chosen = choices(registry, kDraws);
  // The fifth backend, at 0 but failed, must never be drawn, and neither must D or the sixth.
  ASSERT_EQ(chosen.size(), 3u) << "only the tied lowest are chosen";
  EXPECT_TRUE(chosen.contains(A) && chosen.contains(B) && chosen.contains(C));
  // With two degrees of freedom, 30 or more comes by chance about once in
  // three million runs.
  EXPECT_LT(chi_square_against_uniform(chosen, kDraws), 30.0);
}

TEST(LeaseLeastLoaded, TiesAtZeroAreSpreadEvenlyOverManyBackends) {
  Registry registry;
  std::vector<std::string> all;
  for (int i = 0; i < 8; ++i) all.push_back("10.1.0." + std::to_string(i) + ":80");
  registry.add_list(all);
  constexpr int kDraws = 40000;
  const std::map<std::string, int> chosen = choices(registry, kDraws);
  ASSERT_EQ(chosen.size(), all.size());
  // Seven degrees of freedom: 40 or more once in about a million runs.
  EXPECT_LT(chi_square_against_uniform(chosen, kDraws), 40.0);
}

// The registry against a plain model of what it holds, through a long
// seeded run of leases, releases, failures, recoveries, deletions and
// additions: every lease goes to an online backend with the fewest
// connections, and none is given while no backend is online.
TEST(LeaseLeastLoaded, AlwaysTakesTheFewestAgainstAModel) {
  // The generation tells apart the records one address has had, so a release counts only against
  // the record its lease came from.
  struct Modelled {
    bool online = true;
    int64_t connections = 0;
    int generation = 0;
  };
  struct Held {
    ConnLease lease;
    int generation;
  };
  std::vector<std::string> pool;
  for (int i = 0; i < 7; ++i) pool.push_back("10.2.0." + std::to_string(i) + ":80");
  Registry registry;
  std::map<std::string, Modelled> model;
  std::vector<Held> held;
  int generations = 0;
  std::mt19937 rng(1818);
  // Draws uniformly from 0 to n - 1, so n must be positive.
  auto any = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  for (int step = 0; step < 20000; ++step) {
    const std::string& address = pool[any(pool.size())];
    // Of ten outcomes: one adds, one removes, one fails, one restores, three release a held lease,
    // and three lease.
    switch (any(10)) {
      case 0:
        // Adding a present address keeps its record, and with it its generation and count. A new
        // record starts online at zero under a new generation.
        if (!model.contains(address)) model[address].generation = ++generations;
        registry.add(address);
        break;
      case 1:
        model.erase(address);
        registry.remove(address);
        break;
      case 2:
        if (model.contains(address)) model[address].online = false;
        registry.mark_connect_failed(address);
        break;
      case 3:
        if (model.contains(address)) model[address].online = true;
        registry.set_state(address, BackendState::kOnline);
        break;
      case 4:
      case 5:
      case 6:
        if (!held.empty()) {
          const size_t i = any(held.size());
          auto it = model.find(held[i].lease.address());
          // A lease whose record was deleted, or replaced by a newer generation, gives back
          // nothing in the model, as the registry is expected to do.
          if (it != model.end() && it->second.generation == held[i].generation) --it->second.connections;
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      default: {
        // The lowest count among online modelled backends. It stays empty when none is online, and
        // then the lease must be empty too.
        std::optional<int64_t> fewest;
        for (const auto& [name, backend] : model) {
          if (backend.online && (!fewest || backend.connections < *fewest)) fewest = backend.connections;
        }
        ConnLease lease = registry.lease_least_loaded();
        ASSERT_EQ(static_cast<bool>(lease), fewest.has_value()) << "step " << step;
        if (!lease) break;
        Modelled& chosen = model.at(lease.address());
        ASSERT_TRUE(chosen.online) << "step " << step;
        ASSERT_EQ(chosen.connections, *fewest) << "step " << step << ": " << lease.address();
        ++chosen.connections;
        held.push_back({std::move(lease), chosen.generation});
      }
    }
  }
}

// Additions and deletions in a seeded random order keep the ring in the
// order of adding and every link right, however the table underneath is
// rearranged to stay dense.
TEST(RegistryJson, RingStaysRightThroughManyAddsAndDeletes) {
  std::vector<std::string> pool;
  for (int i = 0; i < 12; ++i) pool.push_back("10.3.0." + std::to_string(i) + ":80");
  Registry registry;
  std::vector<std::string> ring;
  std::set<std::string> failed;
  std::mt19937 rng(77);
  for (int step = 0; step < 3000; ++step) {
    const std::string& address = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
    const auto at = std::find(ring.begin(), ring.end(), address);
    if (at == ring.end()) {
      registry.add(address);
      ring.push_back(address);
    } else if (rng() % 4 == 0) {
      registry.set_state(address, BackendState::kFailed);
      failed.insert(address);
    } else {
      registry.remove(address);
      ring.erase(at);
      failed.erase(address);
    }
    ASSERT_EQ(registry.to_json(), ring_doc(ring, failed)) << "step " << step;
  }
}

TEST(RegistryJson, ListingWhileBackendsComeAndGoSeesWholeDocuments) {
  Registry registry;
  std::atomic<bool> done{false};
  std::thread churn([&registry, &done] {
    for (int round = 0; !done; ++round) {
      for (int i = 0; i < 64; ++i) registry.add("10.4.0." + std::to_string(i) + ":80");
      // Since 7 and 64 share no factor, (i * 7 + round) % 64 removes each of the 64 addresses
      // exactly once per round, in a different order each round.
      for (int i = 0; i < 64; ++i) registry.remove("10.4.0." + std::to_string((i * 7 + round) % 64) + ":80");
    }
  });
  for (int i = 0; i < 300; ++i) {
    const std::string doc = registry.to_json();
    // A listing taken mid-change must still be a whole document, opened and closed.
    ASSERT_TRUE(doc.starts_with('{') && doc.ends_with('}')) << doc;
  }
  done = true;
  churn.join();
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
    // Only state kFailed is listed. D, in state 2, is left out.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ((std::set<std::string>{failed[0].address, failed[1].address}),
              (std::set<std::string>{A, C}));
    firsts.insert(failed[0].address);
  }
  // Over 200 snapshots both A and C come first at some point, so the order is not fixed.
  EXPECT_EQ(firsts, (std::set<std::string>{A, C}));
}

TEST(Recovery, MarksOnlineOnlySameRecordStillFailed) {
  Registry registry;
  registry.add_list({A, B, C, D});
  for (const std::string& address : {A, B, C, D}) registry.set_state(address, BackendState::kFailed);
  const std::vector<FailedBackend> failed = registry.failed_backends();

  // After these steps the ring is C, D, B: A and B were removed, and B was added again at the
  // tail.
  registry.remove(A);  // gone: not revived
  registry.remove(B);  // gone and back: keeps its new record's state
  registry.add(B);
  registry.set_state(B, BackendState::kFailed);
  registry.set_state(C, BackendState::kOnline);  // back already: no second message

  // Of the snapshot, only D is still the same failed record. A is gone, B is a new record, and C
  // is already online.
  EXPECT_EQ(registry.mark_online(failed), std::vector<std::string>{D});
  EXPECT_EQ(registry.to_json(), ring_doc({C, D, B}, {B}));
  // A fresh snapshot names B's new record, so B is revived now.
  EXPECT_EQ(registry.mark_online(registry.failed_backends()), std::vector<std::string>{B});
}

TEST(Recovery, MarkOnlineKeepsGivenOrder) {
  Registry registry;
  registry.add_list({A, B, C});
  for (const std::string& address : {A, B, C}) registry.set_state(address, BackendState::kFailed);
  std::vector<FailedBackend> failed = registry.failed_backends();
  std::vector<std::string> order;
  for (const FailedBackend& f : failed) order.push_back(f.address);
  // The returned addresses follow the order of the snapshot given.
  EXPECT_EQ(registry.mark_online(failed), order);
  EXPECT_EQ(registry.to_json(), ring_doc({A, B, C}));
}

}  // namespace

namespace {

std::vector<BackendMetrics> all_metrics(const Registry& registry) {
  // An empty cursor and no limit give every backend.
  return registry.metrics_after("", SIZE_MAX);
}

BackendMetrics metrics_of(const Registry& registry, const std::string& address) {
  for (const BackendMetrics& m : all_metrics(registry)) {
    if (m.address == address) return m;
  }
  // The failure is recorded but the test goes on, with default metrics.
  ADD_FAILURE() << address << " has no metrics";
  return {};
}

TEST(RegistryMetrics, CountLeasesFailuresRecoveriesAndTraffic) {
  Registry registry;
  registry.add_list({A, B});
  registry.set_state(B, BackendState::kFailed);
  {
    // B is failed, so both leases go to A. Each lease carries A's traffic counts for either
    // direction.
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
  // Both A and B were failed, so one revival counts one recovery each. Two connect failures on A
  // still make only one recovery.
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
  // The lease is moved out of the vector that `hold` returns before that vector is destroyed.
  ConnLease old = std::move(hold(registry, {A, B}, A, 1).front());
  old.traffic().add(kToBackend, 5);
  registry.mark_connect_failed(A);
  registry.remove(A);
  EXPECT_EQ(all_metrics(registry).size(), 1u);
  EXPECT_EQ(all_metrics(registry).front().address, B);

  registry.add(A);
  // A relay still open to the deleted record counts where nobody sees it.
  old.traffic().add(kToBackend, 5);
  const BackendMetrics fresh = metrics_of(registry, A);
  EXPECT_EQ(fresh.connections_total, 0);
  EXPECT_EQ(fresh.connect_failures, 0);
  EXPECT_EQ(fresh.bytes_to_backend, 0);
}

// A client's failed connect and a later probe's both say why; a probe of a
// record since deleted and added again says nothing of the new one.
TEST(RegistryMetrics, LastConnectErrorIsTheLatestOfTheSameRecord) {
  using boost::system::error_code;
  const error_code refused(ECONNREFUSED, boost::system::system_category());
  const error_code timed_out(ETIMEDOUT, boost::system::system_category());
  Registry registry;
  registry.add_list({A, B});
  EXPECT_FALSE(metrics_of(registry, A).last_connect_error);
  registry.mark_connect_failed(A, refused);
  registry.mark_connect_failed(B, refused);
  EXPECT_EQ(metrics_of(registry, A).last_connect_error, refused);

  // The snapshot is taken before B is replaced, so its entry names B's old record.
  const std::vector<FailedBackend> probed = registry.failed_backends();
  registry.remove(B);
  registry.add(B);
  std::vector<ProbeFailure> failures;
  for (const FailedBackend& backend : probed) failures.push_back({backend, timed_out});
  registry.note_probe_failures(failures);
  // A's probe error replaces the earlier refused error. B's new record is untouched by a probe of
  // its old one.
  EXPECT_EQ(metrics_of(registry, A).last_connect_error, timed_out);
  EXPECT_FALSE(metrics_of(registry, B).last_connect_error);
  // It stays once the backend is back, as the last one there was.
  registry.mark_online(probed);
  EXPECT_EQ(metrics_of(registry, A).last_connect_error, timed_out);
}

TEST(RegistryMetrics, PagesGoThroughEveryBackendInAddressOrder) {
  Registry registry;
  std::vector<std::string> all;
  // Added from .9 down to .0, so the pages must reorder them, not follow the order of adding.
  for (int i = 9; i >= 0; --i) all.push_back("10.5.0." + std::to_string(i) + ":80");
  registry.add_list(all);
  std::vector<std::string> seen;
  std::string after;
  for (;;) {
    const std::vector<BackendMetrics> page = registry.metrics_after(after, 3);
    if (page.empty()) break;
    EXPECT_LE(page.size(), 3u);
    for (const BackendMetrics& m : page) seen.push_back(m.address);
    // The next page starts strictly after the last address of this one. An empty page ends the
    // walk.
    after = page.back().address;
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(seen, all);
  // A page may begin after an address that is not, or no longer, there.
  registry.remove("10.5.0.4:80");
  const std::vector<BackendMetrics> page = registry.metrics_after("10.5.0.4:80", 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page.front().address, "10.5.0.5:80");
}

TEST(ShardedCounters, ThreadsAddWithoutLosingCounts) {
  ShardedCounters<2> counters;
  std::vector<std::thread> threads;
  for (size_t shard = 0; shard < 3; ++shard) {
    threads.emplace_back([&counters, shard] {
      // Three threads claim shards, capped at the usable core count, so some may share one. The
      // sum must still be exact.
      claim_thread_shard(std::min(shard, usable_cores()));
      for (int i = 0; i < 10000; ++i) counters.add(1, 2);
    });
  }
  for (auto& thread : threads) thread.join();
  // Three threads each add 2 ten thousand times to counter 1: 60000. Counter 0 is never touched.
  EXPECT_EQ(counters.sum(1), 60000);
  EXPECT_EQ(counters.sum(0), 0);
}

}  // namespace

TEST(RegistryMetrics, StateSinceMovesWithEachChangeOfState) {
  Registry registry;
  const int64_t before = std::time(nullptr);
  registry.add(A);
  // The time is in whole seconds, so it is checked between the clock read before and after each
  // change.
  auto since = [&] { return registry.metrics_after("", 1).at(0).state_since_seconds; };
  const int64_t added = since();
  EXPECT_GE(added, before);
  EXPECT_LE(added, std::time(nullptr));
  registry.mark_connect_failed(A);
  const int64_t failed = since();
  EXPECT_GE(failed, added);
  EXPECT_LE(failed, std::time(nullptr));
}

// The operator's controls: drain and weight.

namespace {

TEST(RegistryControls, DrainedBackendTakesNoClientKeepsItsCountAndReturnsWhenReady) {
  Registry registry;
  registry.add_list({A, B});
  std::vector<ConnLease> held;
  // A and B both start at 0, so four leases split two apiece.
  for (int i = 0; i < 4; ++i) held.push_back(registry.lease_least_loaded());
  // `control` returns true for a present address.
  ASSERT_TRUE(registry.control(A, {.draining = true}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(registry.lease_least_loaded().address(), B);
  auto open_on = [&registry](const std::string& address) {
    for (const BackendMetrics& m : registry.metrics_after("", 10))
      if (m.address == address) return std::pair(m.open_connections, m.draining);
    return std::pair(int64_t{-1}, false);
  };
  EXPECT_EQ(open_on(A), std::pair(int64_t{2}, true));
  held.clear();  // relays on the drained backend end, and are counted off
  EXPECT_EQ(open_on(A), std::pair(int64_t{0}, true));
  // Failed and recovered, it is still drained.
  registry.mark_connect_failed(A);
  // A recovered record stays drained: the next lease still goes to B.
  registry.mark_online({{A, registry.failed_backends().at(0).id}});
  const ConnLease on_b = registry.lease_least_loaded();
  EXPECT_EQ(on_b.address(), B);
  ASSERT_TRUE(registry.control(A, {.draining = false}));
  EXPECT_EQ(registry.lease_least_loaded().address(), A);
  // An absent address gives false.
  EXPECT_FALSE(registry.control("10.9.9.9:80", {.draining = true}));
  // The document shows the health state alone, as before.
  EXPECT_EQ(registry.to_json(), ring_doc({A, B}));
}

TEST(RegistryControls, DrainingEveryBackendLeavesNoneToChoose) {
  Registry registry;
  registry.add(A);
  registry.control(A, {.draining = true});
  EXPECT_FALSE(registry.lease_least_loaded());
}

TEST(RegistryControls, WeightOnAddAndLaterSpreadsLeases) {
  Registry registry;
  // A has weight 3 and B the default. The choice goes by connections over weight, so 40 leases
  // settle near 30 on A and 10 on B.
  registry.add(A, 3);
  registry.add(B);
  std::vector<ConnLease> held;
  std::map<std::string, int> count;
  for (int i = 0; i < 40; ++i) ++count[held.emplace_back(registry.lease_least_loaded()).address()];
  EXPECT_NEAR(count[A], 30, 1);
  registry.control(B, {.weight = 5});  // now 10 / 5 against 30 / 3
  // At weight 5, B's load is 10 / 5 = 2 against A's 10, so all 16 new leases go to B: 10 + 16 =
  // 26.
  for (int i = 0; i < 16; ++i) ++count[held.emplace_back(registry.lease_least_loaded()).address()];
  EXPECT_NEAR(count[B], 26, 1);
  // Listed by address, B comes second.
  EXPECT_EQ(registry.metrics_after("", 10).at(1).weight, 5);
}

// A waiter that keeps what it is granted.
struct Waiter final : LeaseWaiter {
  std::vector<ConnLease> leases;
  void granted(ConnLease lease) override { leases.push_back(std::move(lease)); }
};

TEST(RegistryQueue, WaitersAreServedInOrderAsConnectionsEnd) {
  Registry registry;
  // From these tests, the first figure caps each backend's connections (one each here) and the
  // second caps the queue's length.
  registry.cap_connections({1, 10});
  registry.add_list({A, B});
  Waiter first_comer, second, third;
  LeaseAttempt a = registry.lease_or_queue(first_comer);
  LeaseAttempt b = registry.lease_or_queue(first_comer);
  ASSERT_EQ(a.outcome, LeaseOutcome::kLeased);
  ASSERT_EQ(b.outcome, LeaseOutcome::kLeased);
  EXPECT_NE(a.lease.address(), b.lease.address());
  // Both backends are at their cap of one, so later callers queue.
  EXPECT_EQ(registry.lease_or_queue(second).outcome, LeaseOutcome::kQueued);
  EXPECT_EQ(registry.lease_or_queue(third).outcome, LeaseOutcome::kQueued);
  EXPECT_EQ(registry.cap_figures()->queue.length, 2);
  const std::string freed = b.lease.address();
  // Releasing hands the freed slot straight to the first waiter, before the release returns.
  b.lease.release();
  ASSERT_EQ(second.leases.size(), 1u);
  EXPECT_EQ(second.leases[0].address(), freed);
  EXPECT_TRUE(third.leases.empty());
  // A waiter granted its lease has left the queue; one that leaves frees
  // its place for the next.
  EXPECT_FALSE(registry.leave_queue(second, QueueExit::kClientLeft));
  EXPECT_TRUE(registry.leave_queue(third, QueueExit::kClientLeft));
  // The third waiter left, so the freed slot goes to nobody.
  a.lease.release();
  EXPECT_TRUE(third.leases.empty());
  EXPECT_EQ(registry.cap_figures()->queue.length, 0);
}

TEST(RegistryQueue, RoomMadeByAnAddOrAReadyBackendServesWaiters) {
  Registry registry;
  registry.cap_connections({1, 10});
  registry.add(A);
  Waiter waiter;
  ConnLease held = registry.lease_or_queue(waiter).lease;
  ASSERT_EQ(registry.lease_or_queue(waiter).outcome, LeaseOutcome::kQueued);
  // Adding B makes room, and the waiting caller is served at once.
  registry.add(B);
  ASSERT_EQ(waiter.leases.size(), 1u);
  EXPECT_EQ(waiter.leases[0].address(), B);
  registry.control(A, {.draining = true});
  ASSERT_EQ(registry.lease_or_queue(waiter).outcome, LeaseOutcome::kQueued);
  held.release();  // drained: its freed connection is no room
  EXPECT_EQ(waiter.leases.size(), 1u);
  // Ending the drain makes A's free slot room again, and the waiter is served from it.
  registry.control(A, {.draining = false});
  ASSERT_EQ(waiter.leases.size(), 2u);
  EXPECT_EQ(waiter.leases[1].address(), A);
}

TEST(RegistryQueue, FullQueueAndNoBackendAreToldApart) {
  Registry registry;
  registry.cap_connections({1, 1});
  Waiter waiter, other;
  // With no backend at all, the caller is refused as such rather than queued.
  EXPECT_EQ(registry.lease_or_queue(waiter).outcome, LeaseOutcome::kNoBackendOnline);
  registry.add(A);
  ConnLease held = registry.lease_or_queue(waiter).lease;
  EXPECT_EQ(registry.lease_or_queue(waiter).outcome, LeaseOutcome::kQueued);
  // The queue's single place is taken, so the next caller is refused as full and counted.
  EXPECT_EQ(registry.lease_or_queue(other).outcome, LeaseOutcome::kQueueFull);
  EXPECT_EQ(registry.cap_figures()->queue.refused_full, 1);
  // Leaving with kTimedOut is counted apart from the full-queue refusals.
  registry.leave_queue(waiter, QueueExit::kTimedOut);
  EXPECT_EQ(registry.cap_figures()->queue.refused_timeout, 1);
}

TEST(RegistryQueue, UncappedRegistryNeverQueuesAndShowsNoCap) {
  Registry registry;
  registry.add(A);
  Waiter waiter;
  std::vector<ConnLease> held;
  for (int i = 0; i < 1000; ++i) {
    LeaseAttempt attempt = registry.lease_or_queue(waiter);
    ASSERT_EQ(attempt.outcome, LeaseOutcome::kLeased);
    held.push_back(std::move(attempt.lease));
  }
  // With no cap set, the figures are empty.
  EXPECT_FALSE(registry.cap_figures());
}

}  // namespace

namespace {

bool slow_starting(const Registry& registry, const std::string& address) {
  for (const BackendMetrics& backend : registry.metrics_after("", 100)) {
    if (backend.address == address) return backend.slow_starting;
  }
  ADD_FAILURE() << address << " not found";
  return false;
}

// The window's share rule itself is tested on a fake clock (slow_start_test);
// here, how the registry keeps a backend in it: from when it turns online or
// is added, until it fails or is deleted.
TEST(SlowStartInRegistry, KeepsBackendsThatTurnOnlineApartForTheirWindow) {
  Registry registry;
  registry.add_list({A});
  // Only backends that turn online or are added from here on enter the window, so A, added before,
  // does not.
  registry.start_slowly(std::chrono::hours(1));  // its share stays at its first
  registry.add(B);
  EXPECT_FALSE(slow_starting(registry, A));
  EXPECT_TRUE(slow_starting(registry, B));

  std::vector<ConnLease> leases;
  int on_b = 0;
  for (int i = 0; i < 1000; ++i) {
    leases.push_back(registry.lease_least_loaded());
    on_b += leases.back().address() == B;
  }
  // Least-connections alone would give B about half of the 1000 leases.
  EXPECT_LT(on_b, 50);  // of 1000; least-connections alone gives it half

  // Failed, it leaves its window; back online, it starts a new one.
  registry.set_state(B, BackendState::kFailed);
  EXPECT_FALSE(slow_starting(registry, B));
  // A failed B takes no lease and leaves its window.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(registry.lease_least_loaded().address(), A);
  registry.set_state(B, BackendState::kOnline);
  EXPECT_TRUE(slow_starting(registry, B));
  // Releasing every lease, including those on B within its window, must go through without
  // trouble.
  leases.clear();  // given back in its window, and to A
  registry.remove(B);
  EXPECT_EQ(registry.lease_least_loaded().address(), A);
  registry.add(C);
  registry.remove(A);
  // Alone, in its window or not, it takes every client.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(registry.lease_least_loaded().address(), C);
}

}  // namespace
