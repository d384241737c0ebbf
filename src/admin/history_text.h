#pragma once
// The recent past as the status page reads it: one JSON document, written a
// piece at a time with the backends read a page at a time, as the metrics
// are. Slots count sampling intervals since the epoch, so slot s began at
// s * interval_seconds.
//
// {"interval_seconds":10,
//  "process":{"first_slot":s,"open_relays":[n|null,...],"clients_accepted":[...]},
//  "backends":[{"backend":"host:port","first_slot":s,"open":[n|null,...],
//               "failed":[[first slot,slots],...]},...]}
//
// A name that is not valid UTF-8 comes with "backend_hex", as in the metrics.
#include <cstdint>
#include <string_view>

#include "admin/paged_json.h"
#include "backends/backend_history.h"
#include "backends/registry.h"

inline constexpr std::string_view kJsonType = "application/json";

// For the whole process: its open relays and the clients accepted during
// the interval that ended at the sample.
struct ProcessSample {
  uint32_t open_relays;
  uint32_t clients_accepted;
};
using ProcessHistory = HistoryRing<ProcessSample, kHistoryLength>;

using HistoryText = PagedJson<BackendPast>;

HistoryText history_text(HistoryText::Pages pages, const ProcessHistory& process);
