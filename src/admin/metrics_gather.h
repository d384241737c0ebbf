#pragma once
// Takes the snapshot that the metrics show from where each figure lives.
#include "admin/metrics_snapshot.h"

class AdminRequestCounts;

MetricsSnapshot gather_metrics(const AdminRequestCounts& requests, const BuildInfo& build);
