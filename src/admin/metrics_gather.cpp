/*
 * Fills one MetricsSnapshot from the proxy counters summed over their shards, the recovery,
 * admin-request, process and handover figures, and the build info passed in. Optional parts are
 * set only while their feature is on, so the renderers leave those families out otherwise.
 * connection_cap and backend_controls_used keep their defaults here.
 */
#include "admin/metrics_gather.h"

#include "backends/health_loop.h"
#include "backends/slow_start.h"
#include "common/handover_counts.h"
#include "common/proxy_counters.h"

MetricsSnapshot gather_metrics(const AdminRequestCounts& requests, const BuildInfo& build) {
  const ShardedCounters<kProxyCounterCount>& proxy = proxy_counters();
  MetricsSnapshot snapshot;
  snapshot.relays_open = proxy.sum(kRelaysOpen);
  // Any positive sum across the shards counts as draining.
  snapshot.draining = proxy.sum(kDraining) > 0;
  snapshot.clients_accepted = proxy.sum(kClientsAccepted);
  snapshot.accept_errors = proxy.sum(kAcceptErrors);
  snapshot.refused_no_backend = proxy.sum(kRefusedNoBackend);
  snapshot.refused_local_shortage = proxy.sum(kRefusedLocalShortage);
  const ShardedCounters<kProxyHeaderCounterCount>& headers = proxy_header_counts();
  // The PROXY-header refusals are filled only once a shard has counted that a header is asked for;
  // otherwise the optional stays empty and those reasons are not shown.
  if (headers.sum(kProxyHeadersAsked) > 0) {
    snapshot.refused_proxy_header = {headers.sum(kProxyHeaderInvalid), headers.sum(kProxyHeaderMissing),
                                     headers.sum(kProxyHeaderLate)};
  }
  for (size_t reason = 0; reason < kRelayEndCount; ++reason) {
    snapshot.relays_ended[reason] = relay_ends().sum(reason);
  }
  if (access_log_counts().sum(kAccessLogOn) > 0) {
    snapshot.access_log_dropped = access_log_counts().sum(kAccessLogDropped);
  }
  snapshot.recovery = recovery_metrics();
  snapshot.health_checks = health_checks_on();
  snapshot.slow_start = slow_start_on();
  snapshot.admin_requests = requests.all();
  snapshot.token_outcomes = requests.token_outcomes();
  snapshot.build = build;
  snapshot.process = read_process_figures();
  const HandoverCounts& handovers = handover_counts();
  // The optional stays empty unless handovers are enabled.
  if (handovers.enabled) snapshot.handovers = HandoverFigures{handovers.succeeded, handovers.failed};
  return snapshot;
}
