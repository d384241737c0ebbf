#pragma once
// The form of an administration request: the values of the query string and,
// for URL-encoded bodies, of the body.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A form body longer than this gives no values at all.
inline constexpr size_t kMaxFormBody = 10 * 1024 * 1024;

class Form {
 public:
  // Adds the pairs of `encoded` ("a=1&b=2;c") after the values already held.
  void add_pairs(std::string_view encoded);

  // The first value of `key`; the empty text when the key is absent.
  const std::string& first(std::string_view key) const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& values() const {
    return values_;
  }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Whether a request's body carries form values: only POST, PUT and PATCH with
// the media type application/x-www-form-urlencoded. `content_type` is empty
// when the request has no Content-Type header.
bool body_is_form(std::string_view method, std::string_view content_type);

// Body values first, then query values, so a key in the body wins.
Form request_form(std::string_view method, std::string_view content_type, std::string_view body,
                  std::string_view query);
