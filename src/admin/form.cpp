#include "admin/form.h"

#include <optional>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space and "%XX" a byte; a "%" without two hex digits after it
// spoils the whole text.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

// The part of a Content-Type before any parameters, trimmed and in lower case.
std::string media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  size_t begin = type.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  std::string lowered(type.substr(begin, type.find_last_not_of(" \t") + 1 - begin));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

}  // namespace

void Form::add_pairs(std::string_view encoded) {
  while (!encoded.empty()) {
    size_t end = encoded.find_first_of("&;");
    std::string_view piece = encoded.substr(0, end);
    encoded.remove_prefix(end == std::string_view::npos ? encoded.size() : end + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::optional<std::string> key = unescape(piece.substr(0, eq));
    std::optional<std::string> value =
        unescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!key || !value) continue;
    values_[*std::move(key)].push_back(*std::move(value));
  }
}

const std::string& Form::first(std::string_view key) const {
  static const std::string kAbsent;
  auto it = values_.find(key);
  return it == values_.end() ? kAbsent : it->second.front();
}

bool body_is_form(std::string_view method, std::string_view content_type) {
  if (method != "POST" && method != "PUT" && method != "PATCH") return false;
  return media_type(content_type) == "application/x-www-form-urlencoded";
}

Form request_form(std::string_view method, std::string_view content_type, std::string_view body,
                  std::string_view query) {
  Form form;
  if (body_is_form(method, content_type) && body.size() <= kMaxFormBody) form.add_pairs(body);
  form.add_pairs(query);
  return form;
}
