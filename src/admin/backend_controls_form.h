#pragma once
// The operator's controls of a backend as a request's form gives them:
// `state` "ready" or "drain", and `weight` a whole number from 1 to
// kMaxWeight, written plainly (no sign, no leading zero).
#include <optional>
#include <string>
#include <string_view>

#include "admin/form.h"
#include "backends/registry.h"

struct ControlsReading {
  BackendControls controls;
  std::string_view error;  // the reply's body when a value is bad; empty when none is
  std::string note;        // " state=drain weight=3", as given, for the log line
};

ControlsReading read_controls(const Form& form);

std::optional<int64_t> parse_weight(std::string_view text);
