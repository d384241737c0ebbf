#pragma once
// The target of an admin request: its path and query, in origin form
// ("/backend/list?token=x") or absolute form ("http://host/backend/list");
// the clean form of the path; and the Location that redirects a request
// whose path is not clean, percent-encoded so that it reads back as that path.
#include <optional>
#include <string>
#include <string_view>

struct RequestTarget {
  std::string_view path;   // as sent, still percent-encoded
  std::string_view query;  // after the "?", empty when there is none
  bool has_query = false;  // a lone "?" counts
};

// Empty when the target is in neither form (such as "*" or "host:443").
std::optional<RequestTarget> split_target(std::string_view target);

// Doubled slashes collapsed, "." and ".." segments resolved (never above the
// root), a trailing slash kept; the empty path becomes "/".
std::string clean_path(std::string_view path);

// `text`, a URL's path or query as a request sent it, with every byte that
// may not stand there as it is percent-encoded: all but letters, digits,
// "-._~!$&'()*+,;=:@/?" and a "%" that begins an escape. A Location built
// from it reads back as the same path: a "\" or a control character could
// otherwise make a browser follow it to another host.
std::string escape_for_url(std::string_view text);

// The Location for a target whose path is not clean: the cleaned path with
// the same query, both escaped for a URL. Empty when the path is already
// clean.
std::optional<std::string> redirect_location(const RequestTarget& target);
