/*
 * Builds the status page's JSON as a PagedJson. process_part writes the head object from the
 * snapshot, and append_backend writes each backend as one positional array. page_figures_since
 * wraps append_backend so that each row is hashed into a new FigureDigest and rows unchanged since
 * the earlier digest are dropped. Once the last page is written, it seals that digest and gives it
 * to FigureChanges under this snapshot's number.
 */
#include "admin/page_figures.h"

#include <charconv>
#include <numeric>
#include <utility>
#include <vector>

#include "admin/label_value.h"
#include "backends/health_loop.h"
#include "backends/slow_start.h"
#include "common/json_escape.h"

namespace {

class JsonObject {
 public:
  // The brace opens on construction and closes on destruction, so the object's scope bounds the
  // JSON object. That is why process_part's inner block ends before it returns.
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { out_ += '}'; }

  void field(std::string_view name, int64_t value) { key(name) += std::to_string(value); }
  void field(std::string_view name, double value) {
    char digits[32];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    key(name).append(digits, end);
  }
  void field(std::string_view name, std::string_view text) { append_json_string(key(name), text); }

 private:
  std::string& key(std::string_view name) {
    // A comma goes before every key but the first, which is recognised because the buffer still
    // ends in the opening brace.
    if (out_.back() != '{') out_ += ',';
    append_json_string(out_, name);
    out_ += ':';
    return out_;
  }

  std::string& out_;
};

std::string process_part(const MetricsSnapshot& s) {
  std::string out = "{\"process\":";
  {
    JsonObject process(out);
    process.field("version", s.build.version);
    process.field("dataPath", s.build.data_path);
    process.field("openRelays", s.relays_open);
    process.field("accepted", s.clients_accepted);
    process.field("refusedNoBackend", s.refused_no_backend);
    process.field("refusedLocal", s.refused_local_shortage);
    process.field("acceptErrors", s.accept_errors);
    process.field("sweeps", s.recovery.sweeps);
    process.field("lastSweepSeconds", s.recovery.last_sweep_seconds);
    process.field("adminRequests",
                  std::accumulate(s.admin_requests.begin(), s.admin_requests.end(), int64_t{0},
                                  [](int64_t sum, const AdminRequestCount& c) { return sum + c.count; }));
    // wrongTokens adds both wrong outcomes, those answered at once and those delayed.
    process.field("wrongTokens", s.token_outcomes[static_cast<size_t>(TokenOutcome::kWrong)] +
                                     s.token_outcomes[static_cast<size_t>(TokenOutcome::kWrongDelayed)]);
    if (s.process) {
      process.field("startTime", s.process->start_time_seconds);
      process.field("resident", s.process->resident_bytes);
      process.field("openFds", s.process->open_fds);
      process.field("maxFds", s.process->max_fds);
    }
  }
  return out;
}

constexpr std::string_view kBackendsOpen = ",\"backends\":[";

// The words of an error, kept for the few codes there are: a snapshot of
// 100,000 failed backends asks for them 100,000 times.
std::string words_of(const boost::system::error_code& error) {
  constexpr size_t kWordsKept = 64;
  // thread_local needs no lock. Each thread keeps at most 64 codes, and any code beyond those has
  // its message built on every call.
  thread_local std::vector<std::pair<boost::system::error_code, std::string>> known;
  for (const auto& [code, words] : known) {
    if (code == error) return words;
  }
  std::string words = error.message();
  if (known.size() < kWordsKept) known.emplace_back(error, words);
  return words;
}

void append_backend(std::string& out, const BackendMetrics& b) {
  out += '[';
  append_json_string(out, b.address);
  // The second member is null for a valid UTF-8 address, else its hex; a name that is the single
  // byte 0xff gives "ff".
  out += is_valid_utf8(b.address) ? ",null" : ",\"" + hex_bytes(b.address) + '"';
  // int64_t{bool} gives 1 or 0 for online and draining.
  for (int64_t value : {int64_t{b.state == BackendState::kOnline}, b.open_connections,
                        b.connections_total, b.connect_failures, b.recoveries, b.bytes_to_backend,
                        b.bytes_to_client, b.state_since_seconds, int64_t{b.draining},
                        b.weight}) {
    out += ',';
    out += std::to_string(value);
  }
  out += ',';
  if (b.last_connect_error) {
    append_json_string(out, words_of(b.last_connect_error));
  } else {
    out += "null";
  }
  // Health checks passed and failed, and 1 in a slow-start window, only
  // where either is on.
  if (health_checks_on() || slow_start_on()) {
    for (int64_t value : {b.checks_passed, b.checks_failed, int64_t{b.slow_starting}}) {
      out += ',';
      out += std::to_string(value);
    }
  }
  out += ']';
}

}  // namespace

PageFigures page_figures(BackendPages pages, const MetricsSnapshot& snapshot) {
  return PageFigures(process_part(snapshot).append(kBackendsOpen), std::move(pages), append_backend);
}

PageFigures page_figures_since(BackendPages pages, const MetricsSnapshot& snapshot,
                               std::shared_ptr<FigureChanges> changes, uint64_t since,
                               size_t count) {
  // The number is taken before any page is read, and the digest built while writing is kept under
  // it.
  const uint64_t number = changes->number();
  std::shared_ptr<const FigureDigest> before = changes->find(since);
  auto digest = std::make_shared<FigureDigest>();
  std::string head = process_part(snapshot);
  head += ",\"snapshot\":" + std::to_string(number);
  // "since" appears only when the earlier digest is still found. Without it, before is null and
  // every row is written.
  if (before) head += ",\"since\":" + std::to_string(since);
  head += ",\"count\":" + std::to_string(count);
  head += kBackendsOpen;
  auto append_changed = [before, digest](std::string& out, const BackendMetrics& backend) {
    const size_t start = out.size();
    append_backend(out, backend);
    const std::string_view row = std::string_view(out).substr(start);
    const FigureDigest::Row hashed = FigureDigest::row_of(backend.address, row);
    digest->add(hashed);
    // Every row is hashed into the new digest, even one dropped from the output, so the next
    // request compares against the full set.
    if (before && !before->changed(hashed)) out.resize(start);
  };
  // Runs once, after the last page. Seal comes before keep, so only a complete digest is kept.
  auto keep = [changes = std::move(changes), number, digest] {
    digest->seal();
    changes->keep(number, digest);
  };
  return PageFigures(std::move(head), std::move(pages), append_changed, keep);
}
