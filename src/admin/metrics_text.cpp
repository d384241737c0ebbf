/*
 * Renders a MetricsSnapshot and the backend pages as Prometheus text, one piece per call to
 * MetricsText::next. Exposition gathers the HELP, TYPE and sample lines of one piece. Each backend
 * family is a table entry whose function writes one backend's samples under its labels. next walks
 * the families in family_at's order and reads up to 256 backends per page after the last address
 * written. Only once every backend family is used up does it emit the process-wide families in a
 * single piece, and then empty strings.
 */
#include "admin/metrics_text.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <vector>

#include "admin/label_value.h"

namespace {

// The shortest text that reads back as `value`.
std::string shortest_text(double value) {
  // 32 bytes hold the shortest form of any double: 0.25 gives "0.25" and 1e21 gives "1e+21".
  char digits[32];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, end);
}

class Exposition {
 public:
  // The help is written unescaped, so the strings passed in carry no line feed or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // Integers print exactly through std::to_string: 42 gives the line "name{labels} 42".
  void sample(std::string_view name, std::string_view labels, int64_t value) {
    begin_sample(name, labels);
    text_.append(std::to_string(value)).append("\n");
  }

  // Doubles use their shortest round-trip text, so a bound of 0.25 seconds prints as "0.25".
  void sample(std::string_view name, std::string_view labels, double value) {
    begin_sample(name, labels);
    text_.append(shortest_text(value)).append("\n");
  }

  // A family of one series without labels.
  template <typename Value>
  void single(std::string_view name, std::string_view type, std::string_view help, Value value) {
    family(name, type, help);
    sample(name, "", value);
  }

  std::string take() { return std::move(text_); }

 private:
  // Labels come already rendered, quoted and joined by commas. An empty set writes the bare name,
  // as in "melzo_open_relays 3".
  void begin_sample(std::string_view name, std::string_view labels) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ");
  }

  std::string text_;
};

// Writes name="value" with the value escaped; a line feed inside the value becomes a backslash
// followed by n.
std::string label(std::string_view name, std::string_view value) {
  std::string text(name);
  text += "=\"";
  append_label_value(text, value);
  text += '"';
  return text;
}

// A name that is not valid UTF-8 shows with replacement characters, which
// may read the same as another backend's name; its bytes in hex keep its
// series apart.
std::string backend_labels(std::string_view address) {
  // A name that is the single byte 0xff gets a backend label holding the replacement character
  // plus backend_hex="ff". Valid names carry only the backend label.
  std::string labels = label("backend", address);
  if (!is_valid_utf8(address)) labels.append(",").append(label("backend_hex", hex_bytes(address)));
  return labels;
}

// Writes one backend's series of a family, under the backend's labels.
using BackendSamples = void (*)(Exposition& out, std::string_view name, const std::string& labels,
                                const BackendMetrics& backend);

struct BackendFamily {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  // The function receives the family's name, so one function such as one_sample can serve several
  // families.
  BackendSamples samples;
};

// Figure points to an int64_t member of BackendMetrics, so each instance writes that one field as
// the backend's single sample.
template <int64_t BackendMetrics::*Figure>
void one_sample(Exposition& out, std::string_view name, const std::string& labels,
                const BackendMetrics& backend) {
  out.sample(name, labels, backend.*Figure);
}

void up_sample(Exposition& out, std::string_view name, const std::string& labels,
               const BackendMetrics& backend) {
  // Only kOnline counts as up; every other state reports 0.
  out.sample(name, labels, int64_t{backend.state == BackendState::kOnline ? 1 : 0});
}

void draining_sample(Exposition& out, std::string_view name, const std::string& labels,
                     const BackendMetrics& backend) {
  out.sample(name, labels, int64_t{backend.draining ? 1 : 0});
}

void bytes_samples(Exposition& out, std::string_view name, const std::string& labels,
                   const BackendMetrics& backend) {
  // Two series per backend, told apart by a direction label. The labels already hold the backend,
  // so a comma joins them.
  out.sample(name, labels + ",direction=\"to_backend\"", backend.bytes_to_backend);
  out.sample(name, labels + ",direction=\"to_client\"", backend.bytes_to_client);
}

// The order here is the order of the families in the text; family_at indexes straight into it.
constexpr BackendFamily kBackendFamilies[] = {
    {"melzo_backend_up", "gauge", "Whether the backend is online (1) or marked failed (0).",
     up_sample},
    {"melzo_backend_open_connections", "gauge", "Relays open to the backend.",
     one_sample<&BackendMetrics::open_connections>},
    {"melzo_backend_connections_total", "counter",
     "Connections to the backend begun, those whose connect failed included.",
     one_sample<&BackendMetrics::connections_total>},
    {"melzo_backend_connect_failures_total", "counter",
     "Connects to the backend that failed and marked it failed.",
     one_sample<&BackendMetrics::connect_failures>},
    {"melzo_backend_recoveries_total", "counter",
     "Recovery sweeps that brought the backend back online.",
     one_sample<&BackendMetrics::recoveries>},
    {"melzo_backend_relayed_bytes_total", "counter",
     "Bytes relayed between clients and the backend, by direction.", bytes_samples},
    {"melzo_backend_state_since_seconds", "gauge",
     "When the backend came into its present state, online or failed, in seconds since the "
     "epoch.",
     one_sample<&BackendMetrics::state_since_seconds>},
};

// Shown only once the operator has drained or weighted a backend, so that
// the text stays as it was for those who never do.
constexpr BackendFamily kControlFamilies[] = {
    {"melzo_backend_draining", "gauge",
     "Whether the operator drains the backend (1): it takes no new client, its relays go on.",
     draining_sample},
    {"melzo_backend_weight", "gauge", "The backend's weight, its share of new clients.",
     one_sample<&BackendMetrics::weight>},
};

void check_samples(Exposition& out, std::string_view name, const std::string& labels,
                   const BackendMetrics& backend) {
  out.sample(name, labels + ",result=\"passed\"", backend.checks_passed);
  out.sample(name, labels + ",result=\"failed\"", backend.checks_failed);
}

// Shown only where health checks are on.
constexpr BackendFamily kHealthFamilies[] = {
    {"melzo_backend_health_checks_total", "counter",
     "Health checks of the backend, by result, those of recovery sweeps included.", check_samples},
};

void slow_start_sample(Exposition& out, std::string_view name, const std::string& labels,
                       const BackendMetrics& backend) {
  out.sample(name, labels, int64_t{backend.slow_starting ? 1 : 0});
}

// Shown only where slow start is on.
constexpr BackendFamily kSlowStartFamilies[] = {
    {"melzo_backend_slow_start", "gauge",
     "Whether the backend is in its slow-start window (1), taking a growing share of new clients.",
     slow_start_sample},
};

// The backend families of a text in their order, or null past them.
const BackendFamily* family_at(size_t index, const MetricsSnapshot& snapshot) {
  // With the 7 base families, controls used and health checks on, index 7 gives
  // melzo_backend_draining and 8 gives melzo_backend_weight. Index 9 gives the health family, and
  // index 10 gives slow start if it is on, else null.
  if (index < std::size(kBackendFamilies)) return &kBackendFamilies[index];
  index -= std::size(kBackendFamilies);
  if (snapshot.backend_controls_used) {
    if (index < std::size(kControlFamilies)) return &kControlFamilies[index];
    index -= std::size(kControlFamilies);
  }
  if (snapshot.health_checks) {
    if (index < std::size(kHealthFamilies)) return &kHealthFamilies[index];
    index -= std::size(kHealthFamilies);
  }
  // Slow start is the last group, so no subtraction follows it.
  if (snapshot.slow_start && index < std::size(kSlowStartFamilies)) return &kSlowStartFamilies[index];
  return nullptr;
}

// Backends per piece: enough that a piece is worth a write, few enough that
// the registry lock is held only briefly for each page.
constexpr size_t kBackendsPerPiece = 256;

void render_proxy(Exposition& out, const MetricsSnapshot& s) {
  out.single("melzo_open_relays", "gauge", "Relays open between a client and a backend.",
             s.relays_open);
  // The snapshot holds only a flag, so this family appears only while draining, and its value is
  // fixed at 1.
  if (s.draining) {
    out.single("melzo_draining", "gauge",
               "1 while a SIGTERM's drain lets open relays end: no client is accepted.", int64_t{1});
  }
  out.single("melzo_clients_accepted_total", "counter", "Client connections accepted.",
             s.clients_accepted);
  out.single("melzo_accept_errors_total", "counter", "Accepts on the proxy port that failed.",
             s.accept_errors);
  constexpr std::string_view kRefused = "melzo_clients_refused_total";
  out.family(kRefused, "counter",
             "Clients closed without a relay: no backend was online, or a connect failed for "
             "a local reason (descriptors, memory or local ports).");
  // The two base reasons always show, even at zero. The PROXY-header reasons follow only when they
  // were gathered, the late count under the reason proxy_header_timeout.
  out.sample(kRefused, "reason=\"no_backend_online\"", s.refused_no_backend);
  out.sample(kRefused, "reason=\"local_shortage\"", s.refused_local_shortage);
  if (s.refused_proxy_header) {
    out.sample(kRefused, "reason=\"proxy_header_invalid\"", s.refused_proxy_header->invalid);
    out.sample(kRefused, "reason=\"proxy_header_missing\"", s.refused_proxy_header->missing);
    out.sample(kRefused, "reason=\"proxy_header_timeout\"", s.refused_proxy_header->late);
  }
  constexpr std::string_view kEnded = "melzo_relays_ended_total";
  out.family(kEnded, "counter",
             "Relays ended, by what ended them: the side that ended its stream first, or the "
             "failure that ended both directions at once.");
  // One series per RelayEnd value, named by relay_end_name, so every reason shows even at zero.
  for (size_t reason = 0; reason < kRelayEndCount; ++reason) {
    out.sample(kEnded, "reason=\"" + std::string(relay_end_name(static_cast<RelayEnd>(reason))) + "\"",
               s.relays_ended[reason]);
  }
  if (s.access_log_dropped) {
    out.single("melzo_access_log_dropped_total", "counter",
               "Access log lines lost because the log's reader could not take them.",
               *s.access_log_dropped);
  }
}

void render_recovery(Exposition& out, const RecoveryMetrics& recovery) {
  out.single("melzo_recovery_sweeps_total", "counter", "Recovery sweeps of the failed backends.",
             recovery.sweeps);
  out.single("melzo_recovery_last_sweep_duration_seconds", "gauge",
             "How long the last recovery sweep took.", recovery.last_sweep_seconds);
}

void render_admin(Exposition& out, const std::vector<AdminRequestCount>& requests) {
  // With no request answered yet, the family is left out whole, HELP and TYPE included.
  if (requests.empty()) return;
  constexpr std::string_view kRequests = "melzo_admin_requests_total";
  out.family(kRequests, "counter",
             "Admin requests answered, by path (the service's own, or \"other\") and status.");
  for (const AdminRequestCount& request : requests)
    out.sample(kRequests, label("path", request.path) + "," +
                              label("code", std::to_string(request.status)),
               request.count);
}

void render_token_outcomes(Exposition& out, const TokenOutcomeCounts& outcomes) {
  // All-zero outcomes leave the family out; a single nonzero outcome shows all three.
  if (outcomes == TokenOutcomeCounts{}) return;
  // In the order of TokenOutcome.
  constexpr std::string_view kOutcomes[kTokenOutcomeCount] = {"right", "wrong", "wrong_delayed"};
  constexpr std::string_view kChecks = "melzo_admin_token_checks_total";
  out.family(kChecks, "counter",
             "Admin requests that needed the token, by outcome: the right token, a wrong one "
             "answered at once, or a wrong one answered late because its address sent many.");
  for (size_t outcome = 0; outcome < kTokenOutcomeCount; ++outcome)
    out.sample(kChecks, label("outcome", kOutcomes[outcome]), outcomes[outcome]);
}

void render_queue(Exposition& out, const CapFigures& cap) {
  out.single("melzo_backend_max_connections", "gauge",
             "The cap on the connections of each backend.", cap.per_backend);
  const QueueFigures& queue = cap.queue;
  out.single("melzo_queue_length", "gauge",
             "Clients waiting for a backend below its cap.", queue.length);
  constexpr std::string_view kWait = "melzo_queue_wait_seconds";
  out.family(kWait, "histogram",
             "How long the clients served from the queue waited in it for a backend.");
  int64_t waits = 0;
  // The buckets are cumulative. With per-bucket counts 2 and 3 and a last entry of 1, the lines
  // read 2 and 5, then +Inf gives 6.
  for (size_t bucket = 0; bucket < kQueueWaitBounds.size(); ++bucket) {
    waits += queue.waits_by_bucket[bucket];
    out.sample(std::string(kWait) + "_bucket", label("le", shortest_text(kQueueWaitBounds[bucket])),
               waits);
  }
  // The +Inf bucket adds the last entry of waits_by_bucket to the running total.
  waits += queue.waits_by_bucket.back();
  out.sample(std::string(kWait) + "_bucket", "le=\"+Inf\"", waits);
  out.sample(std::string(kWait) + "_sum", "", queue.waited_seconds);
  // _count repeats the +Inf total, as the histogram format requires.
  out.sample(std::string(kWait) + "_count", "", waits);
  constexpr std::string_view kRefusals = "melzo_queue_refusals_total";
  out.family(kRefusals, "counter",
             "Clients closed by the queue: it was full, or they waited out its time.");
  out.sample(kRefusals, "reason=\"full\"", queue.refused_full);
  out.sample(kRefusals, "reason=\"timeout\"", queue.refused_timeout);
}

void render_build(Exposition& out, const BuildInfo& build) {
  constexpr std::string_view kBuild = "melzo_build_info";
  // The value is fixed at 1; the facts are carried in the labels.
  out.family(kBuild, "gauge", "Always 1: the version and the data path in use.");
  out.sample(kBuild, label("version", build.version) + "," + label("data_path", build.data_path),
             int64_t{1});
}

void render_process(Exposition& out, const ProcessFigures& p) {
  out.single("process_start_time_seconds", "gauge",
             "Start time of the process since the epoch, in seconds.", p.start_time_seconds);
  out.single("process_cpu_seconds_total", "counter", "User and system CPU time, in seconds.",
             p.cpu_seconds);
  out.single("process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.",
             p.resident_bytes);
  out.single("process_virtual_memory_bytes", "gauge", "Virtual memory size, in bytes.",
             p.virtual_bytes);
  out.single("process_open_fds", "gauge", "Open file descriptors.", p.open_fds);
  out.single("process_max_fds", "gauge", "The limit of open file descriptors.", p.max_fds);
}

void render_handovers(Exposition& out, const HandoverFigures& handovers) {
  constexpr std::string_view kHandovers = "melzo_handovers_total";
  out.family(kHandovers, "counter",
             "Upgrades in place on SIGUSR2, by result, counted across the processes that took "
             "the service over.");
  out.sample(kHandovers, "result=\"succeeded\"", handovers.succeeded);
  out.sample(kHandovers, "result=\"failed\"", handovers.failed);
}

// Every family that is not per backend, in one piece: there are few.
std::string render_process_wide(const MetricsSnapshot& snapshot) {
  // The order of these calls fixes the order of the families in the text.
  Exposition out;
  render_proxy(out, snapshot);
  render_recovery(out, snapshot.recovery);
  render_admin(out, snapshot.admin_requests);
  render_token_outcomes(out, snapshot.token_outcomes);
  if (snapshot.connection_cap) render_queue(out, *snapshot.connection_cap);
  render_build(out, snapshot.build);
  if (snapshot.handovers) render_handovers(out, *snapshot.handovers);
  if (snapshot.process) render_process(out, *snapshot.process);
  return out.take();
}

}  // namespace

MetricsText::MetricsText(BackendPages pages, MetricsSnapshot snapshot)
    : pages_(std::move(pages)), snapshot_(std::move(snapshot)) {}

void MetricsText::next_family() {
  // Restarts paging so that the next family begins again from the first backend and writes its own
  // HELP and TYPE lines.
  ++family_;
  after_.clear();
  begun_ = false;
}

std::string MetricsText::next() {
  // Each pass reads one page of the current family. An empty page moves on without output, so a
  // family with no backends never writes its HELP and TYPE lines. The loop repeats until a piece
  // has text or the families run out.
  while (const BackendFamily* shown = family_at(family_, snapshot_)) {
    const BackendFamily& family = *shown;
    const std::vector<BackendMetrics> page = pages_(after_, kBackendsPerPiece);
    if (page.empty()) {
      next_family();
      continue;
    }
    Exposition out;
    // begun_ keeps the HELP and TYPE lines to the first piece of a family across calls.
    if (!begun_) out.family(family.name, family.type, family.help);
    begun_ = true;
    for (const BackendMetrics& backend : page)
      family.samples(out, family.name, backend_labels(backend.address), backend);
    // The next call resumes after this address.
    after_ = page.back().address;
    // A short page ends the family. A full page leaves it open, and the next call may find an
    // empty page and move on. With 600 backends, the pages hold 256, 256 and 88, and the last one
    // ends the family.
    if (page.size() < kBackendsPerPiece) next_family();
    return out.take();
  }
  // done_ limits the process-wide piece to one call. Every later call returns empty, which marks
  // the text as complete.
  if (done_) return "";
  done_ = true;
  return render_process_wide(snapshot_);
}
