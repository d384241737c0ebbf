/*
 * Decides whether a request's Transfer-Encoding can frame its body. The fields are split at commas
 * into trimmed elements, and the last element must be "chunked" with nothing else. Any coding
 * before it must be well formed and must not be chunked again.
 */
#include "admin/transfer_coding.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

// These are the token characters of HTTP field syntax; the cast keeps isalnum defined for bytes
// above 127.
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A coding's name, then nothing or its parameters.
bool is_coding(std::string_view element) {
  const auto name_end = std::find_if_not(element.begin(), element.end(), is_token_char);
  if (name_end == element.begin()) return false;
  const std::string_view rest = trimmed({name_end, element.end()});
  // Parameters after ";" are not checked further; "gzip x" fails because text follows the name.
  return rest.empty() || rest.front() == ';';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Beast's iequals reads a byte past the end of its arguments when they
// differ only in the case of their last letters.
bool is_chunked(std::string_view element) {
  constexpr std::string_view kChunked = "chunked";
  return element.size() == kChunked.size() &&
         std::equal(element.begin(), element.end(), kChunked.begin(),
                    [](char a, char b) { return lower(a) == b; });
}

// The list's elements in order; empty ones are allowed and skipped.
std::vector<std::string_view> elements_of(std::span<const std::string_view> values) {
  std::vector<std::string_view> elements;
  for (std::string_view value : values) {
    for (;;) {
      const size_t comma = value.find(',');
      if (std::string_view element = trimmed(value.substr(0, comma)); !element.empty())
        elements.push_back(element);
      if (comma == std::string_view::npos) break;
      // Each comma ends one element, so "gzip,,chunked" gives gzip and chunked.
      value.remove_prefix(comma + 1);
    }
  }
  return elements;
}

}  // namespace

Framing request_framing(std::span<const std::string_view> values, unsigned version) {
  if (values.empty()) return Framing::kSound;
  if (version < 11) return Framing::kBadRequest;
  const std::vector<std::string_view> elements = elements_of(values);
  // The whole element is compared, so "chunked;x=1" is refused, and so is a list made only of
  // commas.
  if (elements.empty() || !is_chunked(elements.back())) return Framing::kBadRequest;
  const std::span<const std::string_view> before(elements.data(), elements.size() - 1);
  for (std::string_view element : before) {
    // The name ends at ";" or a blank, so "Chunked ;a=b" before the last element counts as chunked
    // twice.
    const std::string_view name = element.substr(0, element.find_first_of("; \t"));
    if (!is_coding(element) || is_chunked(name)) return Framing::kBadRequest;
  }
  // "gzip, chunked" gives kNotImplemented, and "chunked" alone gives kSound.
  return before.empty() ? Framing::kSound : Framing::kNotImplemented;
}
