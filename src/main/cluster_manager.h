#pragma once
// The one request for the initial backend list, made to the cluster manager
// during start-up.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The initial backend list from the cluster manager at `url`. On failure the
// message has been printed and the result is empty.
std::optional<std::vector<std::string>> fetch_backends(const std::string& url, const std::string& token);

// Trimming and splitting of a list body (pure, unit-tested).
std::vector<std::string> split_backend_list(std::string_view body);

// `text` without the token where it stands as a `token=` value, the way the
// list request's address carries it: raw or percent-encoded (pure,
// unit-tested). The rest stays exact, so a short token leaves addresses
// and numbers whole.
std::string without_token_values(std::string_view text, std::string_view token);
