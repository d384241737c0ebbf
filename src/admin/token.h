#pragma once
#include <string_view>

// Whether a request's token is the administration token. An empty
// administration token lets nothing pass. For tokens of equal length the time
// taken does not depend on where they differ, so the token cannot be guessed
// byte by byte from reply times.
bool token_matches(std::string_view configured, std::string_view given);

// The token of an Authorization header's value "Bearer <token>" (the scheme
// in any case, then spaces or tabs): all the rest of the value, as it
// stands. Empty for any other value.
std::string_view bearer_token(std::string_view authorization);
