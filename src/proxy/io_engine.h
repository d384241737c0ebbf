#pragma once
// Which I/O engine carries the data path: io_uring where the kernel offers
// what it needs, epoll elsewhere, or the one that MELZO_IO names.
#include <optional>
#include <string_view>

enum class IoEngine { kIoUring, kEpoll };

// What the operator asked for in MELZO_IO.
enum class IoRequest { kAny, kIoUring, kEpoll };

// "" (unset) gives kAny, "io_uring" and "epoll" name an engine; anything else
// is not a request.
std::optional<IoRequest> parse_io_request(std::string_view value);

// The engine for `request`. io_uring that is asked for but unavailable ends
// the process with the reason; when it is merely unavailable, the reason is
// logged and epoll carries the data path.
IoEngine choose_io_engine(IoRequest request);
