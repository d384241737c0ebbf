#pragma once
// The figures the status page shows, and only those, as one JSON snapshot
// made for it: far quicker for a browser to read than the metrics text
// with thousands of backends. Written a piece at a time, the backends read
// a page at a time, as the metrics are.
//
// {"process":{"version":"0.1.0","dataPath":"epoll","startTime":1.7e9,...},
//  "backends":[["host:port",null,1,open,connections,failures,recoveries,
//               bytes to backend,bytes to client,state since,draining,weight,
//               "last connect error"(,checks passed,checks failed,slow start)],...]}
//
// A backend is an array in that order, its state 1 when online and
// draining 1 while the operator drains it; its second member is its name's
// bytes in hex where the name is not valid UTF-8; the last connect error is
// in words, or null before any failed; the last three come only where
// health checks or slow start are on.
//
// Asked for the changes since an earlier snapshot, the document also gives
// its own snapshot's number, the number of backends there are, and
// "since" where that earlier snapshot is still kept; then "backends" holds
// only those whose rows differ from it or that were not in it (a backend
// gone since is seen in the count):
//
// {"process":{...},"snapshot":N,"since":M,"count":10000,"backends":[...]}
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "admin/figure_changes.h"
#include "admin/metrics_snapshot.h"
#include "admin/metrics_text.h"
#include "admin/paged_json.h"

using PageFigures = PagedJson<BackendMetrics>;

PageFigures page_figures(BackendPages pages, const MetricsSnapshot& snapshot);

PageFigures page_figures_since(BackendPages pages, const MetricsSnapshot& snapshot,
                               std::shared_ptr<FigureChanges> changes, uint64_t since,
                               size_t count);
