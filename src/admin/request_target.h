#pragma once
// The path and query of an HTTP request target, in origin form
// ("/backend/list?token=x") or absolute form ("http://host/backend/list").
#include <optional>
#include <string_view>

struct RequestTarget {
  std::string_view path;   // as sent, still percent-encoded
  std::string_view query;  // after the "?", empty when there is none
  bool has_query = false;  // a lone "?" counts
};

// Empty when the target is in neither form (such as "*" or "host:443").
std::optional<RequestTarget> split_target(std::string_view target);
