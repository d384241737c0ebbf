#include "admin/request_target.h"

std::optional<RequestTarget> split_target(std::string_view target) {
  if (!target.starts_with('/')) {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    size_t path_begin = target.find_first_of("/?", scheme_end + 3);
    target = path_begin == std::string_view::npos ? std::string_view{} : target.substr(path_begin);
  }
  RequestTarget split;
  size_t question = target.find('?');
  split.path = target.substr(0, question);
  if (question != std::string_view::npos) {
    split.query = target.substr(question + 1);
    split.has_query = true;
  }
  return split;
}
