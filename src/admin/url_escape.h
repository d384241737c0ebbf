#pragma once
#include <string>
#include <string_view>

// `text`, a URL's path or query as a request sent it, with every byte that
// may not stand there as it is percent-encoded: all but letters, digits,
// "-._~!$&'()*+,;=:@/?" and a "%" that begins an escape. A Location built
// from it reads back as the same path: a "\" or a control character could
// otherwise make a browser follow it to another host.
std::string escape_for_url(std::string_view text);
