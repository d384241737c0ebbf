/*
 * Turns any bytes into text that a Prometheus label value can hold. Each UTF-8 step from
 * decode_utf8 is escaped, copied or replaced. is_valid_utf8 walks the same steps, and hex_bytes
 * spells raw bytes out.
 */
#include "admin/label_value.h"

#include "common/utf8.h"

namespace {

constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

}  // namespace

void append_label_value(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = decode_utf8(text);
    // An invalid step yields one replacement character, however many bytes decode_utf8 counts in
    // it.
    if (!step.valid) {
      out += kReplacementCharacter;
    } else if (step.code_point == U'\\') {
      out += "\\\\";
    } else if (step.code_point == U'"') {
      out += "\\\"";
    } else if (step.code_point == U'\n') {
      out += "\\n";
    } else {
      out.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = decode_utf8(text);
    if (!step.valid) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::string hex_bytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The high nibble comes first: byte 0x3a gives "3a".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}
