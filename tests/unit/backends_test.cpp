/*
 * Tests the backend registry: a ring of addresses kept in order of adding, the JSON document
 * describing it, least-connections selection that hands out leases holding a count, and recovery
 * of failed backends. ring_doc builds the expected document from a ring order, so each ring test
 * only states the order and the failed set. hold pins connection counts by failing every other
 * backend while selecting, and lowest reads back which online backends share the lowest count.
 * Leases give their count back when released, destroyed or overwritten, and only to the record
 * they were taken from.
 */
#include "backends/backends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// These four sort bytewise in the same order as their letters, so ring_doc's sorted output lists
// them A, B, C, D.
const std::string A = "10.0.0.1:80";
const std::string B = "10.0.0.2:80";
const std::string C = "10.0.0.3:80";
const std::string D = "10.0.0.4:80";

// The document a ring of plain addresses must give: each member linked to its
// neighbours in ring order, members sorted by address.
std::string ring_doc(const std::vector<std::string>& ring, const std::set<std::string>& failed = {}) {
  // std::map keeps member names sorted, matching the sorted members the registry must write.
  std::map<std::string, std::string> members;
  const size_t n = ring.size();
  for (size_t i = 0; i < n; ++i) {
    // Neighbours wrap around: for ring {C, A, B}, C at i=0 gets PreAddress ring[2]=B and
    // NextAddress A. A one-member ring names itself both ways. A failed member is written with
    // State 1, any other with 0.
    members[ring[i]] = std::string("{\"State\":") + (failed.contains(ring[i]) ? "1" : "0") +
                       ",\"NextAddress\":\"" + ring[(i + 1) % n] + "\",\"PreAddress\":\"" +
                       ring[(i + n - 1) % n] + "\"}";
  }
  std::string doc = "{";
  for (const auto& [name, value] : members) {
    // Anything past the opening brace means a member is already written, so the comma goes before
    // every member but the first; an empty ring gives "{}".
    if (doc.size() > 1) doc += ',';
    doc += "\"" + name + "\":" + value;
  }
  return doc + "}";
}

// ops runs on a fresh registry; ring is the expected order starting at the head, and failed lists
// the members expected with State 1.
struct RingCase {
  std::string name;
  std::function<void(Backends&)> ops;
  std::vector<std::string> ring;
  std::set<std::string> failed{};
};

class RingTest : public testing::TestWithParam<RingCase> {};

// Both the full document and the count are checked, so a member missing from one but not the other
// fails.
TEST_P(RingTest, KeepsLinksAndLength) {
  const RingCase& c = GetParam();
  auto backends = NewBackends();
  c.ops(*backends);
  EXPECT_EQ(backends->GetBackendsInfo(), ring_doc(c.ring, c.failed));
  EXPECT_EQ(backends->length(), static_cast<int64_t>(c.ring.size()));
}

// A backend added after a change lands between the tail and the head, so it
// shows where both ended up.
INSTANTIATE_TEST_SUITE_P(
    Backends, RingTest,
    testing::Values(
        RingCase{"Empty", [](Backends&) {}, {}},
        RingCase{"OneNamesItself", [](Backends& b) { b.Add(A); }, {A}},
        RingCase{"AddFollowsOrderOfAdding",
                 [](Backends& b) {
                   // The expected ring is {C, A, B}: order of adding, not address order.
                   b.Add(C);
                   b.Add(A);
                   b.Add(B);
                 },
                 {C, A, B}},
        RingCase{"DeleteHeadMakesSuccessorHead",
                 [](Backends& b) {
                   b.AddList({A, B, C});
                   // With A gone, D is added between tail C and the new head B, giving {B, C, D}.
                   b.Delete(A);
                   b.Add(D);
                 },
                 {B, C, D}},
        RingCase{"DeleteTailMakesPredecessorTail",
                 [](Backends& b) {
                   b.AddList({A, B, C});
                   b.Delete(C);
                   b.Add(D);
                 },
                 {A, B, D}},
        RingCase{"DeleteMiddleJoinsNeighbours",
                 [](Backends& b) {
                   b.AddList({A, B, C});
                   b.Delete(B);
                   b.Add(D);
                 },
                 {A, C, D}},
        RingCase{"DeleteOfTwoLeavesOneNamingItself",
                 [](Backends& b) {
                   b.AddList({A, B});
                   b.Delete(A);
                 },
                 {B}},
        RingCase{"DeleteLastEmptiesRing",
                 [](Backends& b) {
                   b.Add(A);
                   b.Delete(A);
                 },
                 {}},
        RingCase{"AddAfterEmptyingStartsNewRing",
                 [](Backends& b) {
                   b.AddList({A, B});
                   b.Delete(B);
                   b.Delete(A);
                   b.Add(C);
                 },
                 {C}},
        RingCase{"ReAddAfterDeleteIsNewOnlineTail",
                 [](Backends& b) {
                   b.AddList({A, B, C});
                   // A is failed before it is deleted, yet it comes back online at the tail: a
                   // re-added address gets a fresh record.
                   b.SetState(A, StateFailed);
                   b.Delete(A);
                   b.Add(A);
                 },
                 {B, C, A}},
        RingCase{"AddOfPresentChangesNothing",
                 [](Backends& b) {
                   b.AddList({A, B});
                   b.SetState(A, StateFailed);
                   // A keeps both its place and its failed state through Add and AddList.
                   b.Add(A);
                   b.AddList({B, A});
                 },
                 {A, B},
                 {A}},
        RingCase{"AddListCountsDuplicatesOnceInFirstPlace",
                 [](Backends& b) { b.AddList({A, B, A, C, B}); }, {A, B, C}},
        RingCase{"AddListExtendsExistingRing",
                 [](Backends& b) {
                   b.Add(B);
                   // B is already present and is skipped, so A and C follow it in list order.
                   b.AddList({A, B, C});
                 },
                 {B, A, C}},
        RingCase{"EmptyAddressNeverAdded",
                 [](Backends& b) {
                   // An empty address is ignored by Add and by each entry of AddList.
                   b.Add("");
                   b.AddList({"", A, ""});
                   b.Add("");
                 },
                 {A}},
        RingCase{"AbsentAddressChangesNothing",
                 [](Backends& b) {
                   b.AddList({A, B});
                   // Delete and SetState of an absent or empty address leave ring and states
                   // untouched.
                   b.Delete(C);
                   b.Delete("");
                   b.SetState(C, StateFailed);
                 },
                 {A, B}}),
    [](const auto& info) { return info.param.name; });

// Adding in order C, A, B makes the links C→A→B→C, while members are still written sorted, with
// failed C last.
TEST(BackendsInfo, MatchesThreeBackendExampleByteForByte) {
  auto backends = NewBackends();
  backends->AddList({C, A, B});
  backends->SetState(C, StateFailed);
  EXPECT_EQ(backends->GetBackendsInfo(),
            R"({"10.0.0.1:80":{"State":0,"NextAddress":"10.0.0.2:80","PreAddress":"10.0.0.3:80"},)"
            R"("10.0.0.2:80":{"State":0,"NextAddress":"10.0.0.3:80","PreAddress":"10.0.0.1:80"},)"
            R"("10.0.0.3:80":{"State":1,"NextAddress":"10.0.0.1:80","PreAddress":"10.0.0.2:80"}})");
}

TEST(BackendsInfo, WritesStateWhole) {
  auto backends = NewBackends();
  backends->Add(A);
  // SetState stores any integer, and the document writes it as given.
  backends->SetState(A, -7);
  EXPECT_EQ(backends->GetBackendsInfo(),
            R"({"10.0.0.1:80":{"State":-7,"NextAddress":"10.0.0.1:80","PreAddress":"10.0.0.1:80"}})");
}

TEST(BackendsInfo, SortsRawAddressesBytewise) {
  // Escaping would reorder "a&" after "a0", and signed chars would put the
  // non-ASCII address first.
  auto backends = NewBackends();
  // Expected raw byte order: "a" < "a&" (0x26) < "a0" (0x30) < "a:8" < "a:80" (a prefix sorts
  // first) < "z" < the non-ASCII name, whose lead byte is above 0x7F as unsigned.
  backends->AddList({"\xc3\xa9", "z", "a0", "a&", "a", "a:80", "a:8"});
  const std::string doc = backends->GetBackendsInfo();
  std::vector<size_t> places;
  for (const char* name : {"\"a\":", "\"a\\u0026\":", "\"a0\":", "\"a:8\":", "\"a:80\":", "\"z\":",
                           "\"\xc3\xa9\":"}) {
    // Quoting plus the trailing colon makes the search hit a member key, never a NextAddress or
    // PreAddress value, which are followed by a comma or a brace.
    places.push_back(doc.find(name));
    ASSERT_NE(places.back(), std::string::npos) << name << " in " << doc;
  }
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << doc;
}

TEST(BackendsInfo, EscapesNamesAndLinksAlike) {
  auto backends = NewBackends();
  backends->AddList({"<x>", "y"});
  // Escaping applies to link values as well as keys; in a two-member ring each member's neighbours
  // are both the other one.
  EXPECT_EQ(backends->GetBackendsInfo(),
            R"({"\u003cx\u003e":{"State":0,"NextAddress":"y","PreAddress":"y"},)"
            R"("y":{"State":0,"NextAddress":"\u003cx\u003e","PreAddress":"\u003cx\u003e"}})");
}

// Holds `n` connections on `target`, every other backend of `all` being
// failed meanwhile and online again afterwards.
std::vector<ConnLease> hold(Backends& backends, const std::vector<std::string>& all,
                            const std::string& target, int n) {
  // With every other backend failed, NextAddress can only choose target, so its count rises by
  // exactly n while the leases live.
  for (const std::string& address : all) {
    if (address != target) backends.SetState(address, StateFailed);
  }
  std::vector<ConnLease> leases;
  for (int i = 0; i < n; ++i) {
    leases.push_back(backends.NextAddress());
    EXPECT_EQ(leases.back().address(), target);
  }
  // Every listed backend ends up online, including any that was failed before the call.
  for (const std::string& address : all) backends.SetState(address, StateOnline);
  return leases;
}

// The backends that single selections choose, each given back at once:
// exactly the online ones with the lowest count, with overwhelming
// likelihood since ties vary from call to call.
std::set<std::string> lowest(Backends& backends) {
  std::set<std::string> chosen;
  // Each lease is a temporary destroyed at the end of the statement, so counts are the same on
  // every pass.
  for (int i = 0; i < 200; ++i) chosen.insert(backends.NextAddress().address());
  return chosen;
}

TEST(NextAddress, EmptyRegistryGivesEmptyLease) {
  auto backends = NewBackends();
  ConnLease lease = backends->NextAddress();
  EXPECT_FALSE(lease);
  EXPECT_EQ(lease.address(), "");
}

TEST(NextAddress, ChoosesFewestConnectionsAmongOnline) {
  auto backends = NewBackends();
  const std::vector<std::string> all = {A, B, C, D};
  backends->AddList(all);
  // Counts become A=3, B=2, C=5, and D is then failed, so B with 2 is the lowest online backend.
  auto on_a = hold(*backends, all, A, 3);
  auto on_b = hold(*backends, all, B, 2);
  auto on_c = hold(*backends, all, C, 5);
  backends->SetState(D, StateFailed);

  ConnLease chosen = backends->NextAddress();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen.address(), B);
  // B now carries 3, as A does.
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A, B}));
}

TEST(NextAddress, TiesVaryAndAlternateWhileHeld) {
  auto backends = NewBackends();
  backends->AddList({A, B, C});
  backends->SetState(C, StateFailed);
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A, B}));

  // A and B start at 0; the first held lease puts one of them at 1, so the second must choose the
  // other. Both leases end each pass, returning the counts to 0.
  for (int i = 0; i < 50; ++i) {
    ConnLease first = backends->NextAddress();
    ConnLease second = backends->NextAddress();
    EXPECT_NE(first.address(), second.address());
    EXPECT_NE(second.address(), C);
  }
}

TEST(NextAddress, AllFailedGivesEmptyLeaseAndCountsNothing) {
  auto backends = NewBackends();
  const std::vector<std::string> all = {A, B};
  backends->AddList(all);
  // A holds 1 while everything is failed; the empty leases must add nothing, which shows when B
  // (0) is chosen over A (1).
  auto on_a = hold(*backends, all, A, 1);
  backends->SetState(A, StateFailed);
  backends->SetState(B, StateFailed);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(backends->NextAddress());

  backends->SetState(A, StateOnline);
  backends->SetState(B, StateOnline);
  ConnLease next = backends->NextAddress();
  EXPECT_EQ(next.address(), B);
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A, B}));
}

TEST(NextAddress, SkipsEveryStateButOnline) {
  auto backends = NewBackends();
  backends->AddList({A, B, C});
  backends->SetState(A, StateFailed);
  // State 2 is neither online nor failed, yet is still skipped.
  backends->SetState(C, 2);
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{B}));
}

TEST(ConnLease, GivesCountBackExactlyOnce) {
  auto backends = NewBackends();
  const std::vector<std::string> all = {A, B};
  backends->AddList(all);
  auto on_a = hold(*backends, all, A, 2);
  auto on_b = hold(*backends, all, B, 1);

  // A goes 2→1 and B is 1; the second release gives nothing back, or A would drop to 0 and be
  // chosen alone.
  on_a[0].release();
  on_a[0].release();
  EXPECT_FALSE(on_a[0]);
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A, B}));
  // Destroying the released lease gives nothing more back.
  on_a.erase(on_a.begin());
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A, B}));
  // The last A lease goes, leaving A at 0 under B's 1.
  on_a.clear();
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A}));
}

TEST(ConnLease, MovedFromGivesNothingBack) {
  auto backends = NewBackends();
  const std::vector<std::string> all = {A, B};
  backends->AddList(all);
  auto on_b = hold(*backends, all, B, 1);
  ConnLease kept;
  {
    auto on_a = hold(*backends, all, A, 1);
    // The moved-from lease, destroyed when this scope ends, must not give back A's count.
    kept = std::move(on_a[0]);
    EXPECT_FALSE(on_a[0]);
  }
  EXPECT_EQ(kept.address(), A);
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A, B}));
  ConnLease moved(std::move(kept));
  // Releasing the moved-from lease gives back nothing; only moved holds A's count.
  kept.release();
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A, B}));
  moved.release();
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A}));
}

TEST(ConnLease, AssigningOverHeldLeaseGivesItBack) {
  auto backends = NewBackends();
  const std::vector<std::string> all = {A, B};
  backends->AddList(all);
  auto on_a = hold(*backends, all, A, 1);
  auto on_b = hold(*backends, all, B, 1);
  // Assignment first gives back A's count, so A=0 under B=1; the slot then holds B's.
  on_a[0] = std::move(on_b[0]);
  EXPECT_EQ(on_a[0].address(), B);
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A}));
  on_a[0].release();
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A, B}));
}

TEST(ConnLease, OutlivingItsRecordLeavesNewRecordAlone) {
  auto backends = NewBackends();
  const std::vector<std::string> all = {A, B};
  backends->AddList(all);
  // This lease belongs to the record that Delete removes; the re-added A is a new record starting
  // at 0.
  auto old_a = hold(*backends, all, A, 1);
  backends->Delete(A);
  backends->Add(A);
  auto new_a = hold(*backends, all, A, 1);
  auto on_b = hold(*backends, all, B, 1);

  // Giving back to the old record leaves new A at 1, tied with B.
  old_a.clear();
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A, B}));
  new_a.clear();
  EXPECT_EQ(lowest(*backends), (std::set<std::string>{A}));
}

TEST(ConnLease, OutlivingDeletedRecordNeverDrivesCountBelowZero) {
  auto backends = NewBackends();
  const std::vector<std::string> all = {A, B};
  backends->AddList(all);
  auto old_a = hold(*backends, all, A, 2);
  backends->Delete(A);
  backends->Add(A);
  // Had both returns hit the new record, A would sit at -2 and both selections below would choose
  // it.
  old_a.clear();
  // A fresh A at zero, B at zero: one held selection each, whichever first.
  ConnLease first = backends->NextAddress();
  ConnLease second = backends->NextAddress();
  EXPECT_EQ((std::set<std::string>{first.address(), second.address()}), (std::set<std::string>{A, B}));
}

TEST(Recovery, ListsFailedInVaryingOrder) {
  auto backends = NewBackends();
  backends->AddList({A, B, C, D});
  backends->SetState(A, StateFailed);
  backends->SetState(C, StateFailed);
  backends->SetState(D, 2);
  std::set<std::string> firsts;
  for (int i = 0; i < 200; ++i) {
    // D, at state 2, is not listed: only failed backends are.
    std::vector<FailedBackend> failed = backends->FailedBackends();
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ((std::set<std::string>{failed[0].address, failed[1].address}),
              (std::set<std::string>{A, C}));
    firsts.insert(failed[0].address);
  }
  // Over 200 calls each failed backend comes first at least once, so the order is not fixed.
  EXPECT_EQ(firsts, (std::set<std::string>{A, C}));
}

TEST(Recovery, MarksOnlineOnlySameRecordStillFailed) {
  auto backends = NewBackends();
  backends->AddList({A, B, C, D});
  for (const std::string& address : {A, B, C, D}) backends->SetState(address, StateFailed);
  // The snapshot is taken before the changes below; MarkOnline must check each entry against the
  // current record.
  const std::vector<FailedBackend> failed = backends->FailedBackends();

  backends->Delete(A);  // gone: not revived
  backends->Delete(B);  // gone and back: keeps its new record's state
  backends->Add(B);
  backends->SetState(B, StateFailed);
  backends->SetState(C, StateOnline);  // back already: no second message

  // Of the snapshot, only D is still the same failed record. A is gone, B is a new record, C is
  // already online. The ring left is {C, D, B}, with the new B failed.
  EXPECT_EQ(backends->MarkOnline(failed), std::vector<std::string>{D});
  EXPECT_EQ(backends->GetBackendsInfo(), ring_doc({C, D, B}, {B}));
  // A fresh list names the new B record, so B comes back online.
  EXPECT_EQ(backends->MarkOnline(backends->FailedBackends()), std::vector<std::string>{B});
}

TEST(Recovery, MarkOnlineKeepsGivenOrder) {
  auto backends = NewBackends();
  backends->AddList({A, B, C});
  for (const std::string& address : {A, B, C}) backends->SetState(address, StateFailed);
  std::vector<FailedBackend> failed = backends->FailedBackends();
  std::vector<std::string> order;
  // The listing order varies from call to call, so the expected result is read from the very list
  // passed to MarkOnline.
  for (const FailedBackend& f : failed) order.push_back(f.address);
  EXPECT_EQ(backends->MarkOnline(failed), order);
  EXPECT_EQ(backends->GetBackendsInfo(), ring_doc({A, B, C}));
}

}  // namespace
