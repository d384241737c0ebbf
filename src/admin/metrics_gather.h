#pragma once
// Takes the snapshot that the metrics show from where each figure lives.
#include "admin/metrics_snapshot.h"

class AdminRequestCounts;
class Registry;

MetricsSnapshot gather_metrics(const Registry& registry, const AdminRequestCounts& requests,
                               const BuildInfo& build);
