// Any backend name becomes a Prometheus label value that is valid UTF-8,
// holds no raw line feed and no unescaped double quote, and reads back as
// the name itself wherever the name is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/label_value.h"
#include "checks.h"

namespace {

// The value as Prometheus reads it: \\, \" and \n are the only escapes.
std::string read_back(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
      text += value[i] == 'n' ? '\n' : value[i];
    } else {
      text += value[i];
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string value = "x";
  append_label_value(value, name);
  require(value.starts_with('x'), "append_label_value keeps what was there");
  std::string_view added = std::string_view(value).substr(1);
  require(is_valid_utf8(added), "the label value is valid UTF-8");
  require(added.find('\n') == std::string_view::npos, "no raw line feed");
  require(quoted("\"" + std::string(added) + "\""), "every inner double quote is escaped");
  if (is_valid_utf8(name)) require(read_back(added) == name, "a valid name reads back as itself");
  return 0;
}
