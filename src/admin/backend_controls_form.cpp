/*
 * Reads the state and weight a form gives, if any. The first bad value returns an empty reading
 * that holds only its error. Each good value adds itself to the log note.
 */
#include "admin/backend_controls_form.h"

#include <charconv>

#include "backends/weighted_choice.h"

std::optional<int64_t> parse_weight(std::string_view text) {
  // A leading zero is refused before from_chars, which would read "07" as 7; this also refuses
  // "0", and a leading "-" gives a value below 1.
  if (text.empty() || text.front() == '0') return std::nullopt;
  int64_t weight = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, weight);
  if (error != std::errc() || stop != end || weight < 1 || weight > kMaxWeight) return std::nullopt;
  return weight;
}

ControlsReading read_controls(const Form& form) {
  ControlsReading reading;
  if (const std::string* state = form.find("state")) {
    if (*state != "ready" && *state != "drain") return {{}, "Invalid state!", {}};
    reading.controls.draining = *state == "drain";
    reading.note += " state=" + *state;
  }
  if (const std::string* weight = form.find("weight")) {
    reading.controls.weight = parse_weight(*weight);
    if (!reading.controls.weight) return {{}, "Invalid weight!", {}};
    reading.note += " weight=" + *weight;
  }
  return reading;
}
