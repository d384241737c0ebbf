// Any bytes as a Host value, as Transfer-Encoding fields and as the start of
// a request parse without a fault; a Host that passes holds only what a URI
// may write of a host and port; a body is framed only by chunked alone; and
// only empty lines are passed over.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "checks.h"
#include "admin/request_head.h"

namespace {

bool host_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F &&
         std::string_view("\"#/<>?@\\^`{|}").find(c) == std::string_view::npos;
}

// The text without blanks and commas, in lower case.
std::string squeezed(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != ',')
      kept += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (valid_host(text)) {
    require(std::all_of(text.begin(), text.end(), host_byte), "a valid Host holds only host bytes");
  }

  // Two fields: the input split at its first line feed.
  const size_t split = std::min(text.find('\n'), text.size());
  const std::array<std::string_view, 2> fields = {text.substr(0, split),
                                                  text.substr(std::min(split + 1, size))};
  for (size_t count = 1; count <= 2; ++count) {
    const Framing framing = request_framing(std::span(fields.data(), count), 11);
    std::string joined(fields[0]);
    if (count == 2) joined.append(",").append(fields[1]);
    if (framing == Framing::kSound) {
      require(squeezed(joined) == "chunked", "only chunked alone frames a body");
    }
    require(request_framing(std::span(fields.data(), count), 10) == Framing::kBadRequest,
            "HTTP/1.0 never frames a body by Transfer-Encoding");
  }

  const size_t skipped = leading_empty_lines(text);
  require(skipped <= size, "no more is skipped than there is");
  require(text.substr(0, skipped).find_first_not_of("\r\n") == std::string_view::npos,
          "only line endings are skipped");
  version_of(text.substr(skipped));
  return 0;
}
