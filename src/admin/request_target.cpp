/*
 * Splits a request target into path and query, and builds a redirect when normalising the path
 * changes it. redirect_location runs clean_path on the path and, only if the result differs,
 * escapes the path and query and joins them with '?'.
 */
#include "admin/request_target.h"

#include <vector>

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool stands_in_url(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

bool begins_escape(std::string_view text, size_t i) {
  return text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
}

}  // namespace

std::optional<RequestTarget> split_target(std::string_view target) {
  if (!target.starts_with('/')) {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    size_t path_begin = target.find_first_of("/?", scheme_end + 3);
    target = path_begin == std::string_view::npos ? std::string_view{} : target.substr(path_begin);
  }
  RequestTarget split;
  size_t question = target.find('?');
  split.path = target.substr(0, question);
  if (question != std::string_view::npos) {
    split.query = target.substr(question + 1);
    split.has_query = true;
  }
  return split;
}

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> segments;
  // Looping while begin <= size lets a trailing empty segment be seen. "/a/./b/../c/" becomes
  // "/a/c/", and ".." at the root is dropped, so "/.." becomes "/".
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
  if (cleaned.empty() || path.ends_with('/')) cleaned += '/';
  return cleaned;
}

std::string escape_for_url(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // An existing escape such as "%41" is copied as is, so escaping is never doubled. A stray '%'
    // becomes "%25" and a space becomes "%20".
    if (stands_in_url(text[i]) || begins_escape(text, i)) {
      escaped += text[i];
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
  return escaped;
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
