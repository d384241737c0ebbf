// Any body and query parse without a fault; a key's value comes from the
// body when the body is a form that gives one, from the query otherwise; the
// first value of a key wins; and no piece gives more than one value.
#include <cstddef>
#include <cstdint>

#include "checks.h"
#include "admin/form.h"

namespace {

constexpr std::string_view kKeys[] = {"token", "backend", "", "a"};

size_t pieces(std::string_view encoded) {
  size_t count = 1;
  for (char c : encoded) count += c == '&' || c == ';';
  return count;
}

Form parsed(std::string_view encoded) {
  Form form(kKeys);
  form.add_pairs(encoded);
  return form;
}

bool same_value(const std::string* a, const std::string* b) {
  return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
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

  Form form = request_form(kKeys, method, type, body, query);
  Form from_body = parsed(body_is_form(method, type) ? body : "");
  Form from_query = parsed(query);
  std::string_view query_head = query.substr(0, query.find_first_of("&;"));
  Form from_query_head = parsed(query_head);
  size_t values = 0;
  for (std::string_view key : kKeys) {
    const std::string* expected = from_body.find(key) ? from_body.find(key) : from_query.find(key);
    require(same_value(form.find(key), expected), "body values come before query values");
    if (from_query_head.find(key))
      require(same_value(from_query.find(key), from_query_head.find(key)), "the first value wins");
    values += form.find(key) != nullptr;
  }
  require(values <= pieces(body) + pieces(query), "at most one value per piece");
  return 0;
}
