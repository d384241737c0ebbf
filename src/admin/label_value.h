#pragma once
// Label values of the Prometheus text format, which holds nothing but UTF-8.
#include <string>
#include <string_view>

// Appends `text` as a label value, without the quotes around it: backslash,
// double quote and line feed escaped as the format requires, and each byte
// that is not part of valid UTF-8 replaced by U+FFFD.
void append_label_value(std::string& out, std::string_view text);

bool is_valid_utf8(std::string_view text);

// Each byte as two lower-case hex digits: how a name that is not valid UTF-8
// is told apart from those it reads like.
std::string hex_bytes(std::string_view bytes);
