#include "common/quote.h"

#include <cstdio>
#include <unicode/uchar.h>

#include "common/utf8.h"

namespace {

// Letters, marks, numbers, punctuation and symbols print; so does the ASCII
// space, but no other space or control character.
bool printable(char32_t cp) {
  if (cp == U' ') return true;
  constexpr uint32_t kGraphic =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  // U_GET_GC_MASK turns the ICU general category into a one-bit mask, so one AND tests all five
  // graphic groups; spaces other than ASCII, separators, controls, format and unassigned
  // characters fail it.
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kGraphic) != 0;
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

void append_escaped(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
  }
  if (cp < 0x20) {
    append_hex(out, "\\x", cp, 2);
  } else if (cp < 0x10000) {
    append_hex(out, "\\u", cp, 4);
  } else {
    append_hex(out, "\\U", cp, 8);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    Utf8Step step = decode_utf8(text);
    if (!step.valid) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
    } else if (step.code_point == U'"' || step.code_point == U'\\') {
      out += '\\';
      out += static_cast<char>(step.code_point);
    } else if (printable(step.code_point)) {
      out.append(text.substr(0, step.length));
    } else {
      append_escaped(out, step.code_point);
    }
    text.remove_prefix(step.length);
  }
  out += '"';
  return out;
}
