#pragma once
// Properties shared by the fuzz targets; a broken one aborts, which libFuzzer
// reports as a crash with the input that caused it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"

inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Valid UTF-8 without C0 control characters, nor DEL when `del_too`.
inline bool utf8_without_controls(std::string_view text, bool del_too) {
  while (!text.empty()) {
    Utf8Step step = decode_utf8(text);
    if (!step.valid || step.code_point < 0x20 || (del_too && step.code_point == 0x7F)) {
      return false;
    }
    text.remove_prefix(step.length);
  }
  return true;
}

// "..." in which every inner double quote is escaped by a backslash.
inline bool quoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  std::string_view inner = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') {
      if (++i == inner.size()) return false;
    } else if (inner[i] == '"') {
      return false;
    }
  }
  return true;
}
