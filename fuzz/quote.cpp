// Any text, however broken its UTF-8, quotes to one printable line that reads
// back unambiguously.
#include <cstddef>
#include <cstdint>

#include "checks.h"
#include "common/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = quote(std::string_view(reinterpret_cast<const char*>(data), size));
  require(quoted(out), "quote gives a quoted text with escaped inner quotes");
  require(utf8_without_controls(out, true), "quote gives valid UTF-8 without control characters");
  return 0;
}
