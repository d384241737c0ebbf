/*
 * Builds the canonical path from its segments. When that differs from the request's path, it
 * builds a Location that escapes both the path and the query.
 */
#include "admin/clean_path.h"

#include <vector>

#include "admin/url_escape.h"

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> segments;
  // The bound includes size, so the text after the last slash is still read as a segment. For
  // example, "/a/./b/../c" keeps a and b, then ".." drops b, giving "/a/c".
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(begin, end - begin);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    begin = end + 1;
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  // This keeps a trailing slash, so "/a//" becomes "/a/".
  if (cleaned.empty() || path.ends_with('/')) cleaned += '/';
  return cleaned;
}

std::optional<std::string> redirect_location(const RequestTarget& target) {
  std::string cleaned = clean_path(target.path);
  if (cleaned == target.path) return std::nullopt;
  std::string location = escape_for_url(cleaned);
  if (target.has_query) {
    location += '?';
    location += escape_for_url(target.query);
  }
  return location;
}
