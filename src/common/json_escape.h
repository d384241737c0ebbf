#pragma once
#include <string>
#include <string_view>

// Appends `text` as a JSON string. Besides the escapes JSON requires, <, >
// and & are escaped so that the document is safe to embed in HTML, invalid
// UTF-8 bytes become U+FFFD, and U+2028/U+2029 are escaped for JavaScript.
void append_json_string(std::string& out, std::string_view text);
