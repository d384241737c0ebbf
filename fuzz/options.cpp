// Any command line, its arguments separated by NUL bytes, is read without a
// fault, and an error always comes with its message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.h"
#include "main/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"melzo"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  CommandLine line = parse_command_line(args);
  require((line.outcome == CommandLine::Outcome::kError) == !line.error.empty(),
          "an error, and only an error, has a message");
  return 0;
}
