/*
 * Percent-encodes a path or query byte by byte, copying allowed characters and well-formed escapes
 * unchanged.
 */
#include "admin/url_escape.h"

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool stands(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

bool begins_escape(std::string_view text, size_t i) {
  // Two hex digits must follow the "%". A "%4" at the end, or a "%zz", has its "%" escaped to
  // "%25".
  return text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
}

}  // namespace

std::string escape_for_url(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (stands(text[i]) || begins_escape(text, i)) {
      escaped += text[i];
    } else {
      escaped += '%';
      // Writes the high nibble, then the low one, in upper-case hex, so a backslash (0x5C) becomes
      // "%5C".
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
  return escaped;
}
