// Any text becomes a JSON string that is valid UTF-8, holds no raw C0 control
// character and nothing HTML would read as markup.
#include <cstddef>
#include <cstdint>

#include "common/json_escape.h"
#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = "x";
  append_json_string(out, std::string_view(reinterpret_cast<const char*>(data), size));
  require(out.starts_with('x'), "append_json_string keeps what was there");
  std::string_view added = std::string_view(out).substr(1);
  require(quoted(added), "the JSON string is quoted with escaped inner quotes");
  require(utf8_without_controls(added, false),
          "the JSON string is valid UTF-8 without the controls JSON forbids raw");
  require(added.find_first_of("<>&") == std::string_view::npos, "no raw < > &");
  return 0;
}
