#pragma once
// The canonical form of a URL path, and the redirect that points a request
// whose path is not in that form to the canonical one.
#include <optional>
#include <string>
#include <string_view>

#include "admin/request_target.h"

// Doubled slashes collapsed, "." and ".." segments resolved (never above the
// root), a trailing slash kept; the empty path becomes "/".
std::string clean_path(std::string_view path);

// The Location for a target whose path is not clean: the cleaned path with
// the same query, both with what may not stand in a URL percent-encoded.
// Empty when the path is already clean.
std::optional<std::string> redirect_location(const RequestTarget& target);
