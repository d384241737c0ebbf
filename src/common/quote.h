#pragma once
#include <string>
#include <string_view>

// The text between double quotes with escapes for quotes, backslashes,
// control and non-printable characters and invalid UTF-8 bytes, so that any
// address or value shows unambiguously on one line.
std::string quote(std::string_view text);
