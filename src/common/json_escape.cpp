/*
 * Writes text as a quoted JSON string, one UTF-8 step at a time, appending each code point either
 * as its original bytes or as an escape.
 */
#include "common/json_escape.h"

#include <cstdio>

#include "common/utf8.h"

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    Utf8Step step = decode_utf8(text);
    const char32_t cp = step.code_point;
    if (!step.valid) {
      out += "\\ufffd";
    } else if (cp == U'"' || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == U'<' || cp == U'>' || cp == U'&' || cp == 0x2028 ||
               cp == 0x2029) {
      append_unicode_escape(out, cp);
    } else {
      out.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
  out += '"';
}
