#include "admin/label_value.h"

#include "common/utf8.h"

namespace {

constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";

}  // namespace

void append_label_value(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = decode_utf8(text);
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
