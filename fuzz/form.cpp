// Any body and query parse without a fault, every key holds at least one
// value, and no piece gives more than one value.
#include <cstddef>
#include <cstdint>

#include "checks.h"
#include "admin/form.h"

namespace {

size_t pieces(std::string_view encoded) {
  size_t count = 1;
  for (char c : encoded) count += c == '&' || c == ';';
  return count;
}

}  // namespace

// The first byte picks the method and content type, the first newline splits
// the body from the query.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"POST", "GET", "PUT", "PATCH"};
  static constexpr std::string_view kTypes[] = {
      "application/x-www-form-urlencoded", " Application/X-WWW-Form-Urlencoded ; charset=utf-8",
      "", "multipart/form-data"};
  std::string_view method = kMethods[data[0] % 4];
  std::string_view type = kTypes[(data[0] / 4) % 4];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = rest.find('\n');
  std::string_view body = rest.substr(0, split);
  std::string_view query = split == std::string_view::npos ? "" : rest.substr(split + 1);

  Form form = request_form(method, type, body, query);
  size_t values = 0;
  for (const auto& [key, list] : form.values()) {
    require(!list.empty(), "a key holds at least one value");
    require(&form.first(key) == &list.front(), "first() is the first value");
    values += list.size();
  }
  require(values <= pieces(body) + pieces(query), "at most one value per piece");
  return 0;
}
