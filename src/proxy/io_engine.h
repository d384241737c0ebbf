#pragma once
// Which I/O engine carries the data path: io_uring where the kernel offers
// what it needs, epoll elsewhere, or the one that MELZO_IO names.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct UringRings;

enum class IoEngine { kIoUring, kEpoll };

// What the operator asked for in MELZO_IO.
enum class IoRequest { kAny, kIoUring, kEpoll };

// "" (unset) gives kAny, "io_uring" and "epoll" name an engine; anything else
// is not a request.
std::optional<IoRequest> parse_io_request(std::string_view value);

// The engine of the whole process, and for io_uring the rings of its loops,
// already made.
struct ChosenEngine {
  ChosenEngine(IoEngine engine, std::vector<std::unique_ptr<UringRings>> rings);
  ChosenEngine(ChosenEngine&&) noexcept;
  ~ChosenEngine();

  IoEngine engine;
  std::vector<std::unique_ptr<UringRings>> rings;  // one per loop
};

// The engine for `request` and `loops` loops. io_uring is chosen only when
// the rings of every loop can be made; when it is asked for and cannot be
// had, the process ends with the reason, and otherwise the reason is logged
// and epoll carries the data path.
ChosenEngine choose_io_engine(IoRequest request, size_t loops);
