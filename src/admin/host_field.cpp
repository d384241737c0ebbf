/*
 * Splits the value into a host and a trailing part. A bracketed host must parse as IPv6 through
 * inet_pton or match the IPvFuture form. Any other host is the text before the first colon,
 * checked as a reg-name, which also admits dotted IPv4 because digits and dots are unreserved. The
 * trailing part must be empty or a colon followed by digits.
 */
#include "admin/host_field.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~").find(c) != std::string_view::npos;
}

bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unreserved characters, sub-delims and percent-encoded bytes.
bool is_reg_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // A '%' needs two hex digits after it, so "%4" at the end of the name fails.
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c)) {
      return false;
    }
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ip_future(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  const size_t dot = text.find('.');
  // `dot` < 2 means no hex digit follows 'v', and `dot + 1 == size` means nothing follows the dot.
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
  const std::string_view digits = text.substr(1, dot - 1);
  const std::string_view rest = text.substr(dot + 1);
  return std::all_of(digits.begin(), digits.end(), is_hex) &&
         std::all_of(rest.begin(), rest.end(),
                     [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
}

bool is_ipv6(std::string_view text) {
  // Only what an address is written with: a NUL, for one, would end the text
  // that inet_pton reads early.
  constexpr std::string_view kAddressCharacters = "0123456789abcdefABCDEF:.";
  // The longest IPv6 text, with a dotted IPv4 tail, is 45 characters. The character set also
  // rejects zone suffixes such as "%eth0".
  if (text.size() > 45 || text.find_first_not_of(kAddressCharacters) != std::string_view::npos) {
    return false;
  }
  // inet_pton reads a NUL-terminated string, which a string_view does not guarantee.
  const std::string terminated(text);
  in6_addr ignored;
  return inet_pton(AF_INET6, terminated.c_str(), &ignored) == 1;
}

}  // namespace

bool valid_host(std::string_view value) {
  std::string_view rest;
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    // "[]" gives an empty literal, which both checks reject.
    const std::string_view literal = value.substr(1, close - 1);
    if (!is_ipv6(literal) && !is_ip_future(literal)) return false;
    rest = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    // With no colon, `colon` is npos and the whole value is checked. An empty name passes, so the
    // empty value is valid.
    if (!is_reg_name(value.substr(0, colon))) return false;
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  // A lone ":" passes because an empty digit run counts. "host:80" passes, while "a:b" and
  // "[::1]x" fail.
  return rest.empty() || (rest.front() == ':' && is_digits(rest.substr(1)));
}
