#pragma once
// The form of an administration request: the first value of each key the
// handlers read, from the query string and, for URL-encoded bodies, from the
// body.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A form body longer than this gives no values at all.
inline constexpr size_t kMaxFormBody = 10 * 1024 * 1024;

class Form {
 public:
  // A form that keeps the first value of each of `keys` and nothing else.
  // The keys' text must outlive the form.
  explicit Form(std::span<const std::string_view> keys);

  // Reads the pairs of `encoded` ("a=1&b=2;c") in one pass, taking the first
  // value of each key that has none yet; other pairs cost nothing but the
  // look at their key. A pair whose key or value does not decode is skipped.
  void add_pairs(std::string_view encoded);

  // The first value of `key`; null when there is none.
  const std::string* find(std::string_view key) const;

  // The first value of `key`; the empty text when there is none.
  const std::string& first(std::string_view key) const;

 private:
  bool complete() const;

  std::vector<std::pair<std::string_view, std::optional<std::string>>> values_;
};

// Whether a request's body carries form values: only POST, PUT and PATCH with
// the media type application/x-www-form-urlencoded. `content_type` is empty
// when the request has no Content-Type header.
bool body_is_form(std::string_view method, std::string_view content_type);

// Body values first, then query values, so a key in the body wins.
Form request_form(std::span<const std::string_view> keys, std::string_view method,
                  std::string_view content_type, std::string_view body, std::string_view query);
