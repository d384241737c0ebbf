/*
 * Decodes URL-encoded pairs into a fixed list of wanted keys, and each key takes the first value
 * that decodes. A request's form reads the body first, when it is a form and not too large, then
 * the query.
 */
#include "admin/form.h"

#include <algorithm>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that `text` encodes at `i`, moving `i` onto the last character
// used: "+" is a space and "%XX" a byte. Empty for a "%" without two hex
// digits after it, which spoils the whole text.
std::optional<char> decode_at(std::string_view text, size_t& i) {
  char c = text[i];
  if (c == '+') return ' ';
  if (c != '%') return c;
  // Two characters must follow the "%". For example, at i=5 in a text of size 8, the digits sit at
  // 6 and 7, and 5+2<8 passes.
  if (i + 2 >= text.size()) return std::nullopt;
  int high = hex_value(text[i + 1]);
  int low = hex_value(text[i + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  // Only two characters are skipped here; the caller's loop steps past the last one.
  i += 2;
  return static_cast<char>(high * 16 + low);
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    std::optional<char> c = decode_at(text, i);
    if (!c) return std::nullopt;
    out += *c;
  }
  return out;
}

// Whether `text` decodes to `wanted`, compared as it decodes, without a copy.
bool decodes_to(std::string_view text, std::string_view wanted) {
  size_t matched = 0;
  for (size_t i = 0; i < text.size(); ++i, ++matched) {
    std::optional<char> c = decode_at(text, i);
    // Stops at the first differing byte, or as soon as the key runs past wanted; a key with a bad
    // escape never matches.
    if (!c || matched == wanted.size() || *c != wanted[matched]) return false;
  }
  return matched == wanted.size();
}

// The part of a Content-Type before any parameters, trimmed and in lower case.
std::string media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  size_t begin = type.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  // Trims blanks at both ends, so " Application/X-WWW-Form-URLencoded " becomes the lower-case
  // type.
  std::string lowered(type.substr(begin, type.find_last_not_of(" \t") + 1 - begin));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

}  // namespace

Form::Form(std::span<const std::string_view> keys) {
  for (std::string_view key : keys) values_.emplace_back(key, std::nullopt);
}

void Form::add_pairs(std::string_view encoded) {
  // Stops once every key has a value, so later pairs are not scanned. Pairs are split on "&" or
  // ";".
  while (!encoded.empty() && !complete()) {
    size_t end = encoded.find_first_of("&;");
    std::string_view piece = encoded.substr(0, end);
    encoded.remove_prefix(end == std::string_view::npos ? encoded.size() : end + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    for (auto& [wanted, value] : values_) {
      // A key already filled is skipped, so a later duplicate never overwrites it: "a=1&a=2" keeps
      // 1.
      if (value || !decodes_to(key, wanted)) continue;
      // A key with no "=" gets the empty value. A bad escape leaves the key unset, so a later pair
      // may still fill it.
      value = unescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
      break;
    }
  }
}

bool Form::complete() const {
  return std::all_of(values_.begin(), values_.end(), [](const auto& kv) { return kv.second; });
}

const std::string* Form::find(std::string_view key) const {
  for (const auto& [wanted, value] : values_)
    if (wanted == key && value) return &*value;
  return nullptr;
}

const std::string& Form::first(std::string_view key) const {
  static const std::string kAbsent;
  const std::string* value = find(key);
  return value ? *value : kAbsent;
}

bool body_is_form(std::string_view method, std::string_view content_type) {
  if (method != "POST" && method != "PUT" && method != "PATCH") return false;
  return media_type(content_type) == "application/x-www-form-urlencoded";
}

Form request_form(std::span<const std::string_view> keys, std::string_view method,
                  std::string_view content_type, std::string_view body, std::string_view query) {
  Form form(keys);
  // An oversized body is skipped whole rather than cut, so no value comes from a truncated pair;
  // the query is still read.
  if (body_is_form(method, content_type) && body.size() <= kMaxFormBody) form.add_pairs(body);
  form.add_pairs(query);
  return form;
}
