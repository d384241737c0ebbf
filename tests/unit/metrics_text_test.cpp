/*
 * MetricsText takes a callback that pages through backends, plus a snapshot of process-wide
 * figures, and yields the metrics text in pieces from next() until an empty one. The helpers here
 * join those pieces and keep only the lines of chosen families, so each case compares exact HELP,
 * TYPE and series lines. The cases cover everything at zero, every per-backend family, the queue
 * histogram, label escaping, invalid UTF-8 names told apart by backend_hex, and admin, build and
 * process figures. A final case checks that pieces stay bounded in size with many backends while
 * every family stays whole.
 */
#include "admin/metrics_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

// Every counter is zero. Fields left out take their defaults, which the EveryBackendFigure row
// shows as not draining and weight 1.
BackendMetrics backend(std::string address, BackendState state = BackendState::kOnline) {
  return {std::move(address), state, 0, 0, 0, 0, 0, 0};
}

// The process-wide figures and the backends' figures, in the order pages
// give them.
struct Figures : MetricsSnapshot {
  // The backends travel beside the snapshot because MetricsText reads them only through the pages
  // callback.
  std::vector<BackendMetrics> backends;
};

// Build info is filled first so every case shows it; fill may overwrite it, as the BuildInfo row
// does.
Figures with(const std::function<void(Figures&)>& fill) {
  Figures figures;
  figures.build = {"0.1.0", "epoll"};
  fill(figures);
  return figures;
}

// Pages over `backends` as the registry gives them.
BackendPages pages_of(const std::vector<BackendMetrics>& backends) {
  // The callback keeps a reference to backends, so the vector must outlive it. pieces_of passes
  // figures.backends, which outlives the text built there.
  return [&backends](std::string_view after, size_t limit) {
    auto next = backends.begin();
    // An empty cursor starts at the first backend; otherwise the page starts just past the backend
    // whose address equals the cursor.
    if (!after.empty()) {
      next = std::find_if(backends.begin(), backends.end(),
                          [after](const BackendMetrics& b) { return b.address == after; }) + 1;
    }
    // Taking the smaller of the limit and what is left keeps the page end inside the vector: with
    // 5 backends left and a limit of 100, 5 come back.
    const auto end = next + static_cast<std::ptrdiff_t>(
                                std::min<size_t>(limit, static_cast<size_t>(backends.end() - next)));
    return std::vector<BackendMetrics>(next, end);
  };
}

std::vector<std::string> pieces_of(const Figures& figures) {
  // The pages read figures.backends, while the snapshot part of figures supplies the process-wide
  // values.
  MetricsText text(pages_of(figures.backends), figures);
  std::vector<std::string> pieces;
  // Pieces are collected until the first empty one, which ends the text.
  for (std::string piece = text.next(); !piece.empty(); piece = text.next()) pieces.push_back(piece);
  // Once the text has ended, next must keep returning an empty piece.
  EXPECT_EQ(text.next(), "") << "the text stays complete";
  return pieces;
}

// Joins the pieces in order, so the rows below compare text without regard to where the pieces
// break.
std::string render_metrics(const Figures& figures) {
  std::string whole;
  for (const std::string& piece : pieces_of(figures)) whole += piece;
  return whole;
}

// The lines of `text` that belong to the families whose names begin with
// `prefix`, series and HELP and TYPE lines alike, in their order.
std::string family_lines(const std::string& text, const std::string& prefix) {
  // Lines are kept by prefix, so a prefix takes every family that begins with it. "melzo_" keeps
  // every family except the process_ ones, while "melzo_backend_relayed" keeps only one.
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix) || line.starts_with("# HELP " + prefix) ||
        line.starts_with("# TYPE " + prefix))
      kept += line + "\n";
  }
  return kept;
}

// The HELP and TYPE lines of the up family, shared by the rows that compare it.
const std::string kUpHead =
    "# HELP melzo_backend_up Whether the backend is online (1) or marked failed (0).\n"
    "# TYPE melzo_backend_up gauge\n";

// With nothing counted yet: no backend families, no admin requests, and
// where /proc cannot be read no process_ series.
TEST(MetricsText, NothingCountedYetGivesTheProcessWideFamiliesAtZero) {
  // With nothing set, only the process-wide families appear, each at zero. The draining, queue,
  // admin, backend and process families are all absent, and build info carries the version that
  // with fills in.
  EXPECT_EQ(render_metrics(with([](Figures&) {})),
            "# HELP melzo_open_relays Relays open between a client and a backend.\n"
            "# TYPE melzo_open_relays gauge\n"
            "melzo_open_relays 0\n"
            "# HELP melzo_clients_accepted_total Client connections accepted.\n"
            "# TYPE melzo_clients_accepted_total counter\n"
            "melzo_clients_accepted_total 0\n"
            "# HELP melzo_accept_errors_total Accepts on the proxy port that failed.\n"
            "# TYPE melzo_accept_errors_total counter\n"
            "melzo_accept_errors_total 0\n"
            "# HELP melzo_clients_refused_total Clients closed without a relay: no backend was "
            "online, or a connect failed for a local reason (descriptors, memory or local ports).\n"
            "# TYPE melzo_clients_refused_total counter\n"
            "melzo_clients_refused_total{reason=\"no_backend_online\"} 0\n"
            "melzo_clients_refused_total{reason=\"local_shortage\"} 0\n"
            "# HELP melzo_relays_ended_total Relays ended, by what ended them: the side that ended its "
            "stream first, or the failure that ended both directions at once.\n"
            "# TYPE melzo_relays_ended_total counter\n"
            "melzo_relays_ended_total{reason=\"client_ended\"} 0\n"
            "melzo_relays_ended_total{reason=\"backend_ended\"} 0\n"
            "melzo_relays_ended_total{reason=\"client_reset\"} 0\n"
            "melzo_relays_ended_total{reason=\"backend_reset\"} 0\n"
            "melzo_relays_ended_total{reason=\"send_failed\"} 0\n"
            "melzo_relays_ended_total{reason=\"local_failure\"} 0\n"
            "melzo_relays_ended_total{reason=\"idle\"} 0\n"
            "# HELP melzo_recovery_sweeps_total Recovery sweeps of the failed backends.\n"
            "# TYPE melzo_recovery_sweeps_total counter\n"
            "melzo_recovery_sweeps_total 0\n"
            "# HELP melzo_recovery_last_sweep_duration_seconds How long the last recovery sweep "
            "took.\n"
            "# TYPE melzo_recovery_last_sweep_duration_seconds gauge\n"
            "melzo_recovery_last_sweep_duration_seconds 0\n"
            "# HELP melzo_build_info Always 1: the version and the data path in use.\n"
            "# TYPE melzo_build_info gauge\n"
            "melzo_build_info{version=\"0.1.0\",data_path=\"epoll\"} 1\n");
}

// One row: a snapshot built through with, the family prefix to compare, and the exact lines those
// families must print.
struct Rendering {
  const char* name;
  Figures snapshot;
  std::string prefix;  // the families compared
  std::string lines;
};

class MetricsFamilies : public testing::TestWithParam<Rendering> {};

// Only the families named by the prefix are compared, so each row pins its own families without
// repeating the rest of the text.
TEST_P(MetricsFamilies, RenderExactly) {
  EXPECT_EQ(family_lines(render_metrics(GetParam().snapshot), GetParam().prefix),
            GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MetricsFamilies,
    testing::Values(
        Rendering{"EveryBackendFigure", with([](Figures& s) {
                    // The fields in order are address, state, open relays, connections begun,
                    // connect failures, recoveries, bytes to the backend, bytes to the client and
                    // state since. Draining and weight follow; the first backend leaves these at
                    // their defaults.
                    s.backends = {
                        {"10.0.0.1:80", BackendState::kOnline, 2, 7, 1, 1, 300, 4000, 1700000000},
                        {"10.0.0.2:80", BackendState::kFailed, 0, 3, 2, 0, 5, 0, 1700000100, true, 4}};
                    // Set in this row, where the draining and weight families appear after
                    // state_since.
                    s.backend_controls_used = true;
                  }),
                  "melzo_backend_",
                  kUpHead +
                      "melzo_backend_up{backend=\"10.0.0.1:80\"} 1\n"
                      "melzo_backend_up{backend=\"10.0.0.2:80\"} 0\n"
                      "# HELP melzo_backend_open_connections Relays open to the backend.\n"
                      "# TYPE melzo_backend_open_connections gauge\n"
                      "melzo_backend_open_connections{backend=\"10.0.0.1:80\"} 2\n"
                      "melzo_backend_open_connections{backend=\"10.0.0.2:80\"} 0\n"
                      "# HELP melzo_backend_connections_total Connections to the backend begun, "
                      "those whose connect failed included.\n"
                      "# TYPE melzo_backend_connections_total counter\n"
                      "melzo_backend_connections_total{backend=\"10.0.0.1:80\"} 7\n"
                      "melzo_backend_connections_total{backend=\"10.0.0.2:80\"} 3\n"
                      "# HELP melzo_backend_connect_failures_total Connects to the backend that "
                      "failed and marked it failed.\n"
                      "# TYPE melzo_backend_connect_failures_total counter\n"
                      "melzo_backend_connect_failures_total{backend=\"10.0.0.1:80\"} 1\n"
                      "melzo_backend_connect_failures_total{backend=\"10.0.0.2:80\"} 2\n"
                      "# HELP melzo_backend_recoveries_total Recovery sweeps that brought the "
                      "backend back online.\n"
                      "# TYPE melzo_backend_recoveries_total counter\n"
                      "melzo_backend_recoveries_total{backend=\"10.0.0.1:80\"} 1\n"
                      "melzo_backend_recoveries_total{backend=\"10.0.0.2:80\"} 0\n"
                      "# HELP melzo_backend_relayed_bytes_total Bytes relayed between clients and "
                      "the backend, by direction.\n"
                      "# TYPE melzo_backend_relayed_bytes_total counter\n"
                      "melzo_backend_relayed_bytes_total{backend=\"10.0.0.1:80\",direction=\"to_backend\"} 300\n"
                      "melzo_backend_relayed_bytes_total{backend=\"10.0.0.1:80\",direction=\"to_client\"} 4000\n"
                      "melzo_backend_relayed_bytes_total{backend=\"10.0.0.2:80\",direction=\"to_backend\"} 5\n"
                      "melzo_backend_relayed_bytes_total{backend=\"10.0.0.2:80\",direction=\"to_client\"} 0\n"
                      "# HELP melzo_backend_state_since_seconds When the backend came into its "
                      "present state, online or failed, in seconds since the epoch.\n"
                      "# TYPE melzo_backend_state_since_seconds gauge\n"
                      "melzo_backend_state_since_seconds{backend=\"10.0.0.1:80\"} 1700000000\n"
                      "melzo_backend_state_since_seconds{backend=\"10.0.0.2:80\"} 1700000100\n"
                      "# HELP melzo_backend_draining Whether the operator drains the backend (1): "
                      "it takes no new client, its relays go on.\n"
                      "# TYPE melzo_backend_draining gauge\n"
                      "melzo_backend_draining{backend=\"10.0.0.1:80\"} 0\n"
                      "melzo_backend_draining{backend=\"10.0.0.2:80\"} 1\n"
                      "# HELP melzo_backend_weight The backend's weight, its share of new clients.\n"
                      "# TYPE melzo_backend_weight gauge\n"
                      "melzo_backend_weight{backend=\"10.0.0.1:80\"} 1\n"
                      "melzo_backend_weight{backend=\"10.0.0.2:80\"} 4\n"},
        Rendering{"QueueWhileCapped", with([](Figures& s) {
                    // Queue fields not named here stay zero.
                    QueueFigures queue{.length = 3, .refused_full = 4, .refused_timeout = 1};
                    queue.waits_by_bucket[0] = 1;
                    queue.waits_by_bucket[5] = 2;
                    // The figures hold a count per bucket, and the text adds them up. That gives 1
                    // up to 0.5 s and 1 + 2 = 3 from 1 s on, and the final bucket adds 1 for +Inf,
                    // which equals the count of 4.
                    queue.waits_by_bucket.back() = 1;
                    // The sum line prints this value as held; it is not worked out from the
                    // buckets.
                    queue.waited_seconds = 62.5;
                    // Setting connection_cap brings in the queue families; the run with nothing
                    // set has none of them.
                    s.connection_cap = CapFigures{2, queue};
                  }),
                  "melzo_queue_",
                  "# HELP melzo_queue_length Clients waiting for a backend below its cap.\n"
                  "# TYPE melzo_queue_length gauge\n"
                  "melzo_queue_length 3\n"
                  "# HELP melzo_queue_wait_seconds How long the clients served from the queue "
                  "waited in it for a backend.\n"
                  "# TYPE melzo_queue_wait_seconds histogram\n"
                  "melzo_queue_wait_seconds_bucket{le=\"0.005\"} 1\n"
                  "melzo_queue_wait_seconds_bucket{le=\"0.01\"} 1\n"
                  "melzo_queue_wait_seconds_bucket{le=\"0.05\"} 1\n"
                  "melzo_queue_wait_seconds_bucket{le=\"0.1\"} 1\n"
                  "melzo_queue_wait_seconds_bucket{le=\"0.5\"} 1\n"
                  "melzo_queue_wait_seconds_bucket{le=\"1\"} 3\n"
                  "melzo_queue_wait_seconds_bucket{le=\"2.5\"} 3\n"
                  "melzo_queue_wait_seconds_bucket{le=\"5\"} 3\n"
                  "melzo_queue_wait_seconds_bucket{le=\"10\"} 3\n"
                  "melzo_queue_wait_seconds_bucket{le=\"30\"} 3\n"
                  "melzo_queue_wait_seconds_bucket{le=\"+Inf\"} 4\n"
                  "melzo_queue_wait_seconds_sum 62.5\n"
                  "melzo_queue_wait_seconds_count 4\n"
                  "# HELP melzo_queue_refusals_total Clients closed by the queue: it was full, or "
                  "they waited out its time.\n"
                  "# TYPE melzo_queue_refusals_total counter\n"
                  "melzo_queue_refusals_total{reason=\"full\"} 4\n"
                  "melzo_queue_refusals_total{reason=\"timeout\"} 1\n"},
        Rendering{"NamesEscaped", with([](Figures& s) {
                    // In a label, quote, backslash and newline are escaped, while a tab and valid
                    // UTF-8 are left as they are.
                    s.backends = {backend("a\"b"), backend("c\\d"), backend("e\nf"),
                                  backend("tab\there"), backend("caf\xc3\xa9:80")};
                  }),
                  "melzo_backend_up",
                  kUpHead +
                      "melzo_backend_up{backend=\"a\\\"b\"} 1\n"
                      "melzo_backend_up{backend=\"c\\\\d\"} 1\n"
                      "melzo_backend_up{backend=\"e\\nf\"} 1\n"
                      "melzo_backend_up{backend=\"tab\there\"} 1\n"
                      "melzo_backend_up{backend=\"caf\xc3\xa9:80\"} 1\n"},
        // Both invalid names read as "a" and U+FFFD, as the valid third
        // does: only the bytes in hex tell their series apart.
        Rendering{"InvalidUtf8KeptApart", with([](Figures& s) {
                    // The valid first name gets no backend_hex. Each invalid name gets its raw
                    // bytes in hex, so the three that print alike stay three series.
                    s.backends = {backend("a\xef\xbf\xbd"), backend("a\xfe"), backend("a\xff"),
                                  backend("\xc3")};
                  }),
                  "melzo_backend_up",
                  kUpHead +
                      "melzo_backend_up{backend=\"a\xef\xbf\xbd\"} 1\n"
                      "melzo_backend_up{backend=\"a\xef\xbf\xbd\",backend_hex=\"61fe\"} 1\n"
                      "melzo_backend_up{backend=\"a\xef\xbf\xbd\",backend_hex=\"61ff\"} 1\n"
                      "melzo_backend_up{backend=\"\xef\xbf\xbd\",backend_hex=\"c3\"} 1\n"},
        Rendering{"BytesOfAnInvalidName", with([](Figures& s) {
                    // On each line of this name, the backend_hex label sits between the backend
                    // and direction labels.
                    s.backends = {{"x\x80", BackendState::kOnline, 0, 0, 0, 0, 1, 2}};
                  }),
                  "melzo_backend_relayed",
                  "# HELP melzo_backend_relayed_bytes_total Bytes relayed between clients and "
                  "the backend, by direction.\n"
                  "# TYPE melzo_backend_relayed_bytes_total counter\n"
                  "melzo_backend_relayed_bytes_total{backend=\"x\xef\xbf\xbd\",backend_hex=\"7880\",direction=\"to_backend\"} 1\n"
                  "melzo_backend_relayed_bytes_total{backend=\"x\xef\xbf\xbd\",backend_hex=\"7880\",direction=\"to_client\"} 2\n"},
        Rendering{"ProxyFigures", with([](Figures& s) {
                    s.relays_open = 3;
                    s.clients_accepted = 12;
                    s.accept_errors = 1;
                    s.refused_no_backend = 4;
                    s.refused_local_shortage = 5;
                    // The seven counts follow the reasons in the order printed: client_ended 6,
                    // backend_ended 1, client_reset 2, backend_reset 0, send_failed 0,
                    // local_failure 1 and idle 3.
                    s.relays_ended = {6, 1, 2, 0, 0, 1, 3};
                    // With draining true, the draining family appears right after open relays; the
                    // run with nothing set has no such family.
                    s.draining = true;
                  }),
                  "melzo_",
                  "# HELP melzo_open_relays Relays open between a client and a backend.\n"
                  "# TYPE melzo_open_relays gauge\n"
                  "melzo_open_relays 3\n"
                  "# HELP melzo_draining 1 while a SIGTERM's drain lets open relays end: no client is "
                  "accepted.\n"
                  "# TYPE melzo_draining gauge\n"
                  "melzo_draining 1\n"
                  "# HELP melzo_clients_accepted_total Client connections accepted.\n"
                  "# TYPE melzo_clients_accepted_total counter\n"
                  "melzo_clients_accepted_total 12\n"
                  "# HELP melzo_accept_errors_total Accepts on the proxy port that failed.\n"
                  "# TYPE melzo_accept_errors_total counter\n"
                  "melzo_accept_errors_total 1\n"
                  "# HELP melzo_clients_refused_total Clients closed without a relay: no backend "
                  "was online, or a connect failed for a local reason (descriptors, memory or "
                  "local ports).\n"
                  "# TYPE melzo_clients_refused_total counter\n"
                  "melzo_clients_refused_total{reason=\"no_backend_online\"} 4\n"
                  "melzo_clients_refused_total{reason=\"local_shortage\"} 5\n"
                  "# HELP melzo_relays_ended_total Relays ended, by what ended them: the side that ended its "
                  "stream first, or the failure that ended both directions at once.\n"
                  "# TYPE melzo_relays_ended_total counter\n"
                  "melzo_relays_ended_total{reason=\"client_ended\"} 6\n"
                  "melzo_relays_ended_total{reason=\"backend_ended\"} 1\n"
                  "melzo_relays_ended_total{reason=\"client_reset\"} 2\n"
                  "melzo_relays_ended_total{reason=\"backend_reset\"} 0\n"
                  "melzo_relays_ended_total{reason=\"send_failed\"} 0\n"
                  "melzo_relays_ended_total{reason=\"local_failure\"} 1\n"
                  "melzo_relays_ended_total{reason=\"idle\"} 3\n"
                  "# HELP melzo_recovery_sweeps_total Recovery sweeps of the failed backends.\n"
                  "# TYPE melzo_recovery_sweeps_total counter\n"
                  "melzo_recovery_sweeps_total 0\n"
                  "# HELP melzo_recovery_last_sweep_duration_seconds How long the last recovery "
                  "sweep took.\n"
                  "# TYPE melzo_recovery_last_sweep_duration_seconds gauge\n"
                  "melzo_recovery_last_sweep_duration_seconds 0\n"
                  "# HELP melzo_build_info Always 1: the version and the data path in use.\n"
                  "# TYPE melzo_build_info gauge\n"
                  "melzo_build_info{version=\"0.1.0\",data_path=\"epoll\"} 1\n"},
        Rendering{"RecoveryFigures", with([](Figures& s) { s.recovery = {41, 1.0625}; }),
                  "melzo_recovery_",
                  "# HELP melzo_recovery_sweeps_total Recovery sweeps of the failed backends.\n"
                  "# TYPE melzo_recovery_sweeps_total counter\n"
                  "melzo_recovery_sweeps_total 41\n"
                  "# HELP melzo_recovery_last_sweep_duration_seconds How long the last recovery "
                  "sweep took.\n"
                  "# TYPE melzo_recovery_last_sweep_duration_seconds gauge\n"
                  "melzo_recovery_last_sweep_duration_seconds 1.0625\n"},
        Rendering{"AdminRequestsInTheirOrder", with([](Figures& s) {
                    // Series follow the list's order, one per path and code, with nothing merged
                    // or sorted.
                    s.admin_requests = {{"/backend/list", 200, 3}, {"/backend/list", 400, 1},
                                        {"/metrics", 200, 9}, {"other", 404, 2}};
                  }),
                  "melzo_admin_",
                  "# HELP melzo_admin_requests_total Admin requests answered, by path (the "
                  "service's own, or \"other\") and status.\n"
                  "# TYPE melzo_admin_requests_total counter\n"
                  "melzo_admin_requests_total{path=\"/backend/list\",code=\"200\"} 3\n"
                  "melzo_admin_requests_total{path=\"/backend/list\",code=\"400\"} 1\n"
                  "melzo_admin_requests_total{path=\"/metrics\",code=\"200\"} 9\n"
                  "melzo_admin_requests_total{path=\"other\",code=\"404\"} 2\n"},
        Rendering{"BuildInfo", with([](Figures& s) { s.build = {"2.3.4", "io_uring"}; }),
                  "melzo_build_",
                  "# HELP melzo_build_info Always 1: the version and the data path in use.\n"
                  "# TYPE melzo_build_info gauge\n"
                  "melzo_build_info{version=\"2.3.4\",data_path=\"io_uring\"} 1\n"},
        Rendering{"ProcessFigures", with([](Figures& s) {
                    // In order: start time, CPU seconds, resident bytes, virtual bytes, open
                    // descriptors and their limit. Fractional values print as given, with no
                    // padding.
                    s.process = ProcessFigures{1797418453.55, 0.25, 11788288, 287567872, 16, 20000};
                  }),
                  "process_",
                  "# HELP process_start_time_seconds Start time of the process since the epoch, "
                  "in seconds.\n"
                  "# TYPE process_start_time_seconds gauge\n"
                  "process_start_time_seconds 1797418453.55\n"
                  "# HELP process_cpu_seconds_total User and system CPU time, in seconds.\n"
                  "# TYPE process_cpu_seconds_total counter\n"
                  "process_cpu_seconds_total 0.25\n"
                  "# HELP process_resident_memory_bytes Resident memory size, in bytes.\n"
                  "# TYPE process_resident_memory_bytes gauge\n"
                  "process_resident_memory_bytes 11788288\n"
                  "# HELP process_virtual_memory_bytes Virtual memory size, in bytes.\n"
                  "# TYPE process_virtual_memory_bytes gauge\n"
                  "process_virtual_memory_bytes 287567872\n"
                  "# HELP process_open_fds Open file descriptors.\n"
                  "# TYPE process_open_fds gauge\n"
                  "process_open_fds 16\n"
                  "# HELP process_max_fds The limit of open file descriptors.\n"
                  "# TYPE process_max_fds gauge\n"
                  "process_max_fds 20000\n"}),
    kCaseName);

// Many backends come in many pieces, none larger for more backends, and
// every family still whole: its HELP and TYPE once, then every backend in
// order.
TEST(MetricsText, ManyBackendsComeInPiecesOfBoundedSize) {
  auto figures_for = [](int count) {
    return with([count](Figures& s) {
      for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "10.%d.%d.%d:8080", i >> 16, (i >> 8) & 255, i & 255);
        s.backends.push_back(backend(name));
      }
    });
  };
  // The size of the largest piece is what bounds the memory one call to next needs.
  auto largest_piece = [](const std::vector<std::string>& pieces) {
    size_t largest = 0;
    for (const std::string& piece : pieces) largest = std::max(largest, piece.size());
    return largest;
  };
  const Figures few = figures_for(1000);
  const Figures many = figures_for(20000);
  const std::vector<std::string> pieces = pieces_of(many);
  // 20000 backends must come in more than 120 pieces, six per thousand backends, so the text is
  // not handed over in a few large pieces.
  EXPECT_GT(pieces.size(), 6u * 20000 / 1000);
  // The largest piece for 20000 backends may be at most a tenth above the largest for 1000, so
  // piece size does not grow with the number of backends.
  EXPECT_LE(largest_piece(pieces), largest_piece(pieces_of(few)) * 11 / 10);

  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  // Across piece boundaries the family must stay whole: HELP and TYPE once, then every backend in
  // page order.
  const std::string up = family_lines(whole, "melzo_backend_up");
  std::string expected = kUpHead;
  for (const BackendMetrics& b : many.backends)
    expected += "melzo_backend_up{backend=\"" + b.address + "\"} 1\n";
  EXPECT_EQ(up, expected);
}

}  // namespace
