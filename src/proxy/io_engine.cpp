#include "proxy/io_engine.h"

#include <string>

#include "common/console.h"
#include "proxy/uring.h"

std::optional<IoRequest> parse_io_request(std::string_view value) {
  if (value.empty()) return IoRequest::kAny;
  if (value == "io_uring") return IoRequest::kIoUring;
  if (value == "epoll") return IoRequest::kEpoll;
  return std::nullopt;
}

IoEngine choose_io_engine(IoRequest request) {
  if (request == IoRequest::kEpoll) return IoEngine::kEpoll;
  const std::string unavailable = io_uring_unavailable_reason();
  if (unavailable.empty()) return IoEngine::kIoUring;
  if (request == IoRequest::kIoUring) console::fatal("MELZO_IO=io_uring, but " + unavailable);
  console::log("io_uring is unavailable (" + unavailable + "); relaying with epoll");
  return IoEngine::kEpoll;
}
