// Any request target is split without a fault; a cleaned path is clean (no
// empty, "." or ".." segment, cleaning it again changes nothing); a target
// is redirected exactly when its path is not clean, to a Location that holds
// only what may stand in a URL.
#include <cstddef>
#include <cctype>
#include <cstdint>
#include <string>

#include "checks.h"
#include "admin/request_target.h"

namespace {

// The trailing slash that cleaning keeps is no empty segment.
bool has_bad_segment(std::string_view path) {
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::string padded = std::string(path) + "/";
  return padded.find("//") != std::string::npos || padded.find("/./") != std::string::npos ||
         padded.find("/../") != std::string::npos;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Letters, digits, "-._~!$&'()*+,;=:@/?" and "%" with two hex digits.
bool may_stand_in_a_url(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) &&
               std::string_view("-._~!$&'()*+,;=:@/?").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string cleaned = clean_path(text);
  require(cleaned.starts_with('/'), "a cleaned path starts at the root");
  require(cleaned == "/" || !has_bad_segment(cleaned), "a cleaned path has no bad segment");
  require(clean_path(cleaned) == cleaned, "cleaning is idempotent");

  if (std::optional<RequestTarget> target = split_target(text)) {
    std::optional<std::string> location = redirect_location(*target);
    require(location.has_value() == (clean_path(target->path) != target->path),
            "redirected exactly when the path is not clean");
    if (location) {
      require(location->starts_with(escape_for_url(clean_path(target->path))),
              "Location has the cleaned path");
      require(may_stand_in_a_url(*location), "Location holds only what may stand in a URL");
    }
  }
  return 0;
}
