/*
 * Builds the history document's text. `process_part` writes everything up to the opening of the
 * backends array. `append_backend` writes one backend object and is handed to PagedJson, which
 * reads backends a page at a time.
 */
#include "admin/history_text.h"

#include "admin/label_value.h"
#include "common/json_escape.h"

namespace {

// The values of the ring from its first slot to its last, null where a slot
// has no sample.
template <typename Sample, size_t kLength, typename Field>
void append_series(std::string& out, const HistoryRing<Sample, kLength>& ring, Field field) {
  out += '[';
  // An empty ring gives "[]" rather than touching first_slot or last_slot.
  if (!ring.empty()) {
    // There is one entry for every slot, first to last inclusive, so index i always means
    // first_slot + i. For example, with slots 100 to 102 and 101 unsampled, the output is
    // [3,null,5].
    for (int64_t slot = ring.first_slot(); slot <= ring.last_slot(); ++slot) {
      if (slot != ring.first_slot()) out += ',';
      const Sample* sample = ring.at(slot);
      out += sample ? std::to_string(field(*sample)) : "null";
    }
  }
  out += ']';
}

template <typename Sample, size_t kLength>
void append_first_slot(std::string& out, const HistoryRing<Sample, kLength>& ring) {
  out += "\"first_slot\":";
  // An empty ring reports 0, which matches its empty series.
  out += std::to_string(ring.empty() ? 0 : ring.first_slot());
}

// The runs of failed slots, as [first slot, slots].
void append_failed_runs(std::string& out, const BackendHistory& history) {
  out += '[';
  // `any` records whether a run has been written yet, so that commas go only between runs.
  bool any = false;
  int64_t run_start = 0, run_length = 0;
  auto end_run = [&] {
    if (run_length == 0) return;
    if (any) out += ',';
    any = true;
    out += '[' + std::to_string(run_start) + ',' + std::to_string(run_length) + ']';
    run_length = 0;
  };
  if (!history.empty()) {
    for (int64_t slot = history.first_slot(); slot <= history.last_slot(); ++slot) {
      const BackendSample* sample = history.at(slot);
      if (sample && sample->failed) {
        // For example, with slots 7 and 8 failed, 9 not, and 10 failed as the last slot, this
        // gives [[7,2],[10,1]].
        if (run_length == 0) run_start = slot;
        ++run_length;
      } else {
        end_run();
      }
    }
  }
  // This closes a run that reaches the last slot, because the loop ends before any non-failed slot
  // can close it.
  end_run();
  out += ']';
}

void append_backend(std::string& out, const BackendPast& past) {
  out += "{\"backend\":";
  append_json_string(out, past.address);
  if (!is_valid_utf8(past.address)) out += ",\"backend_hex\":\"" + hex_bytes(past.address) + '"';
  out += ',';
  append_first_slot(out, past.history);
  out += ",\"open\":";
  append_series(out, past.history, [](const BackendSample& s) { return uint32_t{s.open}; });
  out += ",\"failed\":";
  append_failed_runs(out, past.history);
  out += '}';
}

std::string process_part(const ProcessHistory& process) {
  std::string out = "{\"interval_seconds\":" + std::to_string(kHistoryIntervalSeconds);
  out += ",\"process\":{";
  append_first_slot(out, process);
  out += ",\"open_relays\":";
  append_series(out, process, [](const ProcessSample& s) { return s.open_relays; });
  out += ",\"clients_accepted\":";
  append_series(out, process, [](const ProcessSample& s) { return s.clients_accepted; });
  // The backends array is left open here for the backend objects that follow.
  out += "},\"backends\":[";
  return out;
}

}  // namespace

HistoryText history_text(HistoryText::Pages pages, const ProcessHistory& process) {
  return HistoryText(process_part(process), std::move(pages), append_backend);
}
