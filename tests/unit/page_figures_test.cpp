/*
 * Checks the admin metrics document built by page_figures and page_figures_since. The document
 * holds process figures from a MetricsSnapshot followed by backend rows fetched page by page
 * through a BackendPages callback. The result hands out JSON in pieces through next() until that
 * returns an empty string, and whole() joins them. page_figures_since also keeps a shared
 * FigureChanges across calls. A reader that names an earlier snapshot number therefore gets only
 * the rows that differ from it, plus a new number.
 */
#include "admin/page_figures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Returns the backends after the given address, in list order, up to limit per call. The lists
// here are already in address order, so each page continues where the last ended. It captures the
// vector by reference, so the vector must outlive the callback.
BackendPages pages_of(const std::vector<BackendMetrics>& backends) {
  return [&backends](std::string_view after, size_t limit) {
    std::vector<BackendMetrics> page;
    for (const BackendMetrics& b : backends) {
      if (b.address > after && page.size() < limit) page.push_back(b);
    }
    return page;
  };
}

std::string whole(PageFigures figures) {
  std::string document;
  // An empty piece marks the end, so any text after an empty piece would be lost.
  for (std::string piece = figures.next(); !piece.empty(); piece = figures.next()) document += piece;
  return document;
}

std::string document_of(const std::vector<BackendMetrics>& backends, const MetricsSnapshot& snapshot) {
  return whole(page_figures(pages_of(backends), snapshot));
}

TEST(PageFigures, ProcessAndBackendsInTheirOrder) {
  MetricsSnapshot snapshot;
  snapshot.build = {"0.1.0", "epoll"};
  snapshot.relays_open = 3;
  snapshot.clients_accepted = 40;
  snapshot.recovery = {2, 0.5};
  snapshot.admin_requests = {{"/metrics", 200, 4}, {"other", 404, 1}};
  snapshot.token_outcomes = {9, 2, 1};
  snapshot.process = ProcessFigures{1700000000.5, 1.0, 4096, 8192, 12, 1024};
  const std::vector<BackendMetrics> backends = {
      {"10.0.0.1:80", BackendState::kOnline, 1, 2, 3, 4, 5, 6, 1700000001},
      {"\xff:1", BackendState::kFailed, 0, 0, 1, 0, 0, 0, 1700000002, true, 7, 0, 0, false,
       boost::system::error_code(ECONNREFUSED, boost::system::system_category())},
  };
  // Process totals are sums: adminRequests 5 is 4 + 1, and wrongTokens 3 is 2 + 1 from the
  // outcomes {9, 2, 1}. Each backend row is an array starting with the address. An address that is
  // not valid UTF-8 is written with U+FFFD and also given as hex bytes in the second column, which
  // is null otherwise. The last column is the error message or null.
  EXPECT_EQ(document_of(backends, snapshot),
            "{\"process\":{\"version\":\"0.1.0\",\"dataPath\":\"epoll\",\"openRelays\":3,"
            "\"accepted\":40,\"refusedNoBackend\":0,\"refusedLocal\":0,\"acceptErrors\":0,"
            "\"sweeps\":2,\"lastSweepSeconds\":0.5,\"adminRequests\":5,\"wrongTokens\":3,"
            "\"startTime\":1700000000.5,\"resident\":4096,\"openFds\":12,\"maxFds\":1024},"
            "\"backends\":[[\"10.0.0.1:80\",null,1,1,2,3,4,5,6,1700000001,0,1,null],"
            "[\"\\ufffd:1\",\"ff3a31\",0,0,0,1,0,0,0,1700000002,1,7,\"Connection refused\"]]}");
}

// Many backends come in several pieces that make one document.
TEST(PageFigures, ManyBackendsInPieces) {
  std::vector<BackendMetrics> backends;
  // The "b" prefix and four digits make string order match numeric order, which pages_of relies
  // on.
  for (int i = 0; i < 600; ++i) {
    backends.push_back({std::to_string(1000 + i).insert(0, 1, 'b'), BackendState::kOnline, 0, 0, 0, 0, 0, 0, 0});
  }
  const std::string document = document_of(backends, MetricsSnapshot{});
  // The first row follows "backends":[ directly.
  EXPECT_EQ(document.find("\"backends\":[[\"b1000\""), document.find("\"backends\""));
  // Rows deep in the list are still comma-joined, e.g. the b1255 row runs straight into b1256.
  EXPECT_NE(document.find("null],[\"b1256\""), std::string::npos);
  EXPECT_TRUE(document.ends_with(",[\"b1599\",null,1,0,0,0,0,0,0,0,0,1,null]]}"));
}

// A page that asks for the changes since the snapshot it read gets only the
// backends whose rows differ, and the number of its new snapshot.
class PageFiguresSince : public testing::Test {
 protected:
  PageFiguresSince() {
    for (int i = 0; i < 600; ++i) {
      backends_.push_back({std::to_string(1000 + i).insert(0, 1, 'b'), BackendState::kOnline, 0, 0, 0, 0, 0, 0, 0});
    }
  }

  // The document, and the snapshot number it gives.
  std::pair<std::string, uint64_t> read(uint64_t since) {
    std::string document = whole(page_figures_since(pages_of(backends_), MetricsSnapshot{}, changes_,
                                                    since, backends_.size()));
    // 11 is the length of "snapshot":, so stoull starts at the number and stops at the next
    // non-digit.
    const size_t at = document.find("\"snapshot\":") + 11;
    return {document, std::stoull(document.substr(at))};
  }

  static std::string backends_part(const std::string& document) {
    return document.substr(document.find("\"backends\":"));
  }

  std::vector<BackendMetrics> backends_;
  // Shared by every read, it holds the snapshots that later reads compare against.
  std::shared_ptr<FigureChanges> changes_ = std::make_shared<FigureChanges>();
};

TEST_F(PageFiguresSince, TheFirstReadHasEveryBackend) {
  auto [document, number] = read(0);
  EXPECT_EQ(document.find("\"since\""), std::string::npos);
  EXPECT_NE(document.find(",\"count\":600,\"backends\":[[\"b1000\""), std::string::npos);
  EXPECT_TRUE(document.ends_with(",[\"b1599\",null,1,0,0,0,0,0,0,0,0,1,null]]}"));
  // Snapshot numbers stay below 2^53, so a JSON reader that stores numbers as doubles keeps them
  // exact.
  EXPECT_LT(number, uint64_t{1} << 53);
}

TEST_F(PageFiguresSince, LaterReadsHaveOnlyWhatChanged) {
  const uint64_t first = read(0).second;
  // With nothing changed, reading against the first snapshot gives an empty backend list.
  EXPECT_EQ(backends_part(read(first).first), "\"backends\":[]}");

  // Two changed rows and one new backend must come back in address order, with count rising to
  // 601.
  backends_[3].open_connections = 2;
  backends_[599].bytes_to_client = 10;
  backends_.push_back({"b9999", BackendState::kFailed, 0, 0, 0, 0, 0, 0, 0});
  auto [document, second] = read(first);
  EXPECT_NE(document.find(",\"since\":" + std::to_string(first) + ",\"count\":601,"),
            std::string::npos);
  EXPECT_EQ(backends_part(document),
            "\"backends\":[[\"b1003\",null,1,2,0,0,0,0,0,0,0,1,null],"
            "[\"b1599\",null,1,0,0,0,0,0,10,0,0,1,null],"
            "[\"b9999\",null,0,0,0,0,0,0,0,0,0,1,null]]}");
  // Each snapshot is compared with the one asked about, not the newest.
  EXPECT_EQ(backends_part(read(second).first), "\"backends\":[]}");
  // The first snapshot is still kept after the second is taken, so the changes show again against
  // it.
  EXPECT_NE(backends_part(read(first).first), "\"backends\":[]}");
}

TEST_F(PageFiguresSince, ASnapshotNotKeptGivesEveryBackend) {
  const uint64_t first = read(0).second;
  // kKept further reads push the first snapshot out, so naming it, an unknown number or 0 all fall
  // back to the full list without "since".
  for (size_t i = 0; i < FigureChanges::kKept; ++i) read(0);
  for (uint64_t since : {first, first + 1000, uint64_t{0}}) {
    auto [document, number] = read(since);
    EXPECT_EQ(document.find("\"since\""), std::string::npos) << since;
    EXPECT_TRUE(document.ends_with("[\"b1599\",null,1,0,0,0,0,0,0,0,0,1,null]]}")) << since;
  }
}

}  // namespace
