#pragma once
// Bytes written as text with C-style escapes, as an operator puts a
// protocol's bytes into one environment variable: \r, \n, \t, \0, \\ and
// \xHH (two hex digits). A backslash before anything else is an error.
#include <optional>
#include <string>
#include <string_view>

std::optional<std::string> unescape_bytes(std::string_view text);
