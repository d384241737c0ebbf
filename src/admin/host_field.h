#pragma once
// The Host field's value: a host and an optional port, as a URI writes them.
#include <string_view>

// Whether `value` is a reg-name, an IPv4 address or a bracketed IPv6 or
// IPvFuture literal, then nothing or ":" and digits. The empty value is one
// (a request for a URI that names no host sends it).
bool valid_host(std::string_view value);
