#include "admin/page_figures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

std::string document_of(const std::vector<BackendMetrics>& backends, const MetricsSnapshot& snapshot) {
  PageFigures figures = page_figures(
      [&backends](std::string_view after, size_t limit) {
        std::vector<BackendMetrics> page;
        for (const BackendMetrics& b : backends) {
          if (b.address > after && page.size() < limit) page.push_back(b);
        }
        return page;
      },
      snapshot);
  std::string document;
  for (std::string piece = figures.next(); !piece.empty(); piece = figures.next()) document += piece;
  return document;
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
  for (int i = 0; i < 600; ++i) {
    backends.push_back({std::to_string(1000 + i).insert(0, 1, 'b'), BackendState::kOnline, 0, 0, 0, 0, 0, 0, 0});
  }
  const std::string document = document_of(backends, MetricsSnapshot{});
  EXPECT_EQ(document.find("\"backends\":[[\"b1000\""), document.find("\"backends\""));
  EXPECT_NE(document.find("null],[\"b1256\""), std::string::npos);
  EXPECT_TRUE(document.ends_with(",[\"b1599\",null,1,0,0,0,0,0,0,0,0,1,null]]}"));
}

}  // namespace
