#pragma once
#include <cstddef>
#include <string_view>

// One step of strict UTF-8 decoding: overlong forms, surrogates and code
// points above U+10FFFF are invalid, and an invalid sequence counts as a
// single byte so that the text after it is still read.
struct Utf8Step {
  char32_t code_point;  // meaningless when !valid
  size_t length;        // bytes consumed, at least 1
  bool valid;
};

Utf8Step decode_utf8(std::string_view text);
