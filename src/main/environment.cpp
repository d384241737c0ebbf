/*
 * Turns the process environment into one Environment, checking each variable and stopping at the
 * first bad one with a quoted one-line message instead of a partial result. Every lookup goes
 * through a function, and an unset variable reads the same as an empty one. Durations all go
 * through parse_duration. One parse_count takes a floor and serves the queue and connection
 * limits; the other takes 1 to 100 for health-check streaks. The health-check variables are read
 * last, and the optional is filled only when all of them are valid.
 */
#include "main/environment.h"

#include <charconv>
#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/quote.h"
#include "main/escaped_bytes.h"

namespace {

// Each unit with its length in milliseconds. The suffix must match exactly, so "5S" or "5 s" is
// not a duration.
constexpr std::pair<std::string_view, int64_t> kUnits[] = {
    {"ms", 1}, {"s", 1000}, {"m", 60 * 1000}, {"h", 60 * 60 * 1000}};

// Longer than anyone waits, and far from overflowing the clocks that add it.
constexpr int64_t kLongestMs = int64_t{100} * 365 * 24 * 60 * 60 * 1000;

// Clients that may wait in the queue unless MELZO_QUEUE_MAX says otherwise:
// each holds no more than its descriptor and a session.
constexpr size_t kDefaultQueueMax = 1024;
constexpr std::chrono::milliseconds kDefaultQueueTimeout{5000};

// A whole number from `least` up, in decimal digits alone.
std::optional<int64_t> parse_count(std::string_view text, int64_t least) {
  int64_t count = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, count);
  // from_chars accepts a leading minus sign for signed types, so "-0" would otherwise pass when
  // least is 0. A '+' or trailing text fails through the error or stop checks.
  if (text.empty() || text.front() == '-' || error != std::errc() || stop != end || count < least)
    return std::nullopt;
  return count;
}

std::string bad_value(std::string_view value, std::string_view name, std::string_view wanted) {
  return "invalid value " + quote(value) + " for " + std::string(name) + ": " + std::string(wanted);
}

constexpr int kMostChecksInARow = 100;

std::optional<int> parse_count(std::string_view text) {
  int count = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, count);
  // Example: "0", "101" and "-3" all parse but fall outside 1 to 100, so they are rejected.
  if (error != std::errc() || stop != end || count < 1 || count > kMostChecksInARow) return std::nullopt;
  return count;
}

using Lookup = std::function<std::string_view(const char*)>;

// The health check's variables, all of them void without MELZO_HEALTH_CHECK;
// the empty text when they are good.
std::string read_health(const Lookup& text, std::optional<HealthCheck>& health) {
  constexpr const char* kShaping[] = {"MELZO_HEALTH_TIMEOUT", "MELZO_HEALTH_SEND", "MELZO_HEALTH_EXPECT",
                                      "MELZO_HEALTH_FALL", "MELZO_HEALTH_RISE"};
  // The value of MELZO_HEALTH_CHECK is the interval. Without it, any shaping variable that is set
  // is reported as an error, so a setting cannot go unused without notice.
  const std::string_view every = text("MELZO_HEALTH_CHECK");
  if (every.empty()) {
    for (const char* name : kShaping) {
      if (!text(name).empty()) return bad_value(text(name), name, "set MELZO_HEALTH_CHECK too");
    }
    return {};
  }
  HealthCheck check;
  const std::optional<std::chrono::milliseconds> interval = parse_duration(every);
  if (!interval) return bad_value(every, "MELZO_HEALTH_CHECK", "a duration such as 5s or 250ms");
  check.interval = *interval;
  // Half the interval leaves the other half between one check's end and
  // the next's start.
  check.timeout = std::max(*interval / 2, std::chrono::milliseconds(1));
  if (const std::string_view value = text("MELZO_HEALTH_TIMEOUT"); !value.empty()) {
    const std::optional<std::chrono::milliseconds> timeout = parse_duration(value);
    // A timeout equal to the interval is accepted.
    if (!timeout || *timeout > *interval) {
      return bad_value(value, "MELZO_HEALTH_TIMEOUT", "a duration no longer than MELZO_HEALTH_CHECK");
    }
    check.timeout = *timeout;
  }
  const std::pair<const char*, std::string*> bytes[] = {{"MELZO_HEALTH_SEND", &check.send},
                                                        {"MELZO_HEALTH_EXPECT", &check.expect}};
  for (const auto& [name, setting] : bytes) {
    // An unset variable reads as "", which unescapes to an empty string, so send and expect are
    // always overwritten.
    const std::optional<std::string> unescaped = unescape_bytes(text(name));
    if (!unescaped) return bad_value(text(name), name, "bytes, with the escapes \\r \\n \\t \\0 \\\\ \\xHH");
    *setting = *unescaped;
  }
  const std::pair<const char*, int*> counts[] = {{"MELZO_HEALTH_FALL", &check.fall},
                                                 {"MELZO_HEALTH_RISE", &check.rise}};
  for (const auto& [name, setting] : counts) {
    const std::string_view value = text(name);
    // An unset FALL or RISE keeps HealthCheck's own default.
    if (value.empty()) continue;
    const std::optional<int> count = parse_count(value);
    if (!count) return bad_value(value, name, "a whole number from 1 to 100");
    *setting = *count;
  }
  // Set only after every health variable has passed.
  health = std::move(check);
  return {};
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  int64_t count = 0;
  const char* end = text.data() + text.size();
  auto [unit, error] = std::from_chars(text.data(), end, count);
  // from_chars fails on empty or non-numeric text. "-5s" parses to a negative count, and both it
  // and "0s" are rejected here.
  if (error != std::errc() || count <= 0) return std::nullopt;
  const std::string_view suffix(unit, static_cast<size_t>(end - unit));
  for (const auto& [name, ms] : kUnits) {
    // A bare number leaves an empty suffix that matches no unit. Example: "2m" gives 2 * 60000 =
    // 120000 ms.
    if (suffix == name && count <= kLongestMs / ms) return std::chrono::milliseconds(count * ms);
  }
  return std::nullopt;
}

EnvironmentReading read_environment(const std::function<const char*(const char*)>& lookup) {
  auto text = [&lookup](const char* name) -> std::string_view {
    const char* value = lookup(name);
    // A null from the lookup becomes the empty text.
    return value ? value : "";
  };
  Environment environment;
  environment.token = text("MELZO_TOKEN");

  const std::string_view io = text("MELZO_IO");
  const std::optional<IoRequest> io_request = parse_io_request(io);
  if (!io_request) return {{}, bad_value(io, "MELZO_IO", "io_uring or epoll")};
  environment.io = *io_request;

  const std::pair<const char*, std::optional<std::chrono::milliseconds>*> durations[] = {
      {"MELZO_CONNECT_TIMEOUT", &environment.proxy.connect_timeout},
      {"MELZO_IDLE_TIMEOUT", &environment.proxy.idle_timeout},
      {"MELZO_DRAIN_TIMEOUT", &environment.drain_timeout},
      {"MELZO_SLOW_START", &environment.slow_start},
  };
  for (const auto& [name, setting] : durations) {
    const std::string_view value = text(name);
    if (value.empty()) continue;
    *setting = parse_duration(value);
    if (!*setting) return {{}, bad_value(value, name, "a duration such as 5s or 250ms")};
  }

  const std::string_view version = text("MELZO_PROXY_PROTOCOL");
  const std::optional<ProxyProtocol> protocol = parse_proxy_protocol(version);
  if (!protocol) return {{}, bad_value(version, "MELZO_PROXY_PROTOCOL", "v1 or v2")};
  environment.proxy.proxy_protocol = *protocol;

  const std::string_view log = text("MELZO_ACCESS_LOG");
  const std::optional<AccessLog> access_log = parse_access_log(log);
  if (!access_log) return {{}, bad_value(log, "MELZO_ACCESS_LOG", "stdout or stderr")};
  environment.proxy.access_log = *access_log;

  const std::string_view accept = text("MELZO_ACCEPT_PROXY");
  if (!accept.empty()) {
    environment.proxy.accept_proxy = parse_header_versions(accept);
    if (!environment.proxy.accept_proxy) return {{}, bad_value(accept, "MELZO_ACCEPT_PROXY", "v1, v2 or any")};
  }
  const std::string_view queue_timeout = text("MELZO_QUEUE_TIMEOUT");
  if (queue_timeout.empty()) {
    // Without MELZO_QUEUE_TIMEOUT the connect timeout is used, and without that 5 seconds.
    environment.proxy.queue_timeout = environment.proxy.connect_timeout.value_or(kDefaultQueueTimeout);
  } else if (std::optional<std::chrono::milliseconds> timeout = parse_duration(queue_timeout)) {
    environment.proxy.queue_timeout = *timeout;
  } else {
    return {{}, bad_value(queue_timeout, "MELZO_QUEUE_TIMEOUT", "a duration such as 5s or 250ms")};
  }
  const std::string_view queue_max = text("MELZO_QUEUE_MAX");
  const std::optional<int64_t> queue_bound =
      queue_max.empty() ? static_cast<int64_t>(kDefaultQueueMax) : parse_count(queue_max, 0);
  if (!queue_bound) return {{}, bad_value(queue_max, "MELZO_QUEUE_MAX", "a whole number, 0 or more")};
  const std::string_view max_connections = text("MELZO_BACKEND_MAXCONN");
  if (!max_connections.empty()) {
    const std::optional<int64_t> cap = parse_count(max_connections, 1);
    if (!cap) return {{}, bad_value(max_connections, "MELZO_BACKEND_MAXCONN", "a whole number above zero")};
    // A cap exists only when MELZO_BACKEND_MAXCONN is set. Its queue bound is MELZO_QUEUE_MAX or
    // 1024.
    environment.connection_cap = ConnectionCap{*cap, static_cast<size_t>(*queue_bound)};
  }

  const std::string_view upgrade = text("MELZO_UPGRADE");
  // Only exactly "on" is accepted; "ON" or "1" is an error.
  if (!upgrade.empty() && upgrade != "on") return {{}, bad_value(upgrade, "MELZO_UPGRADE", "on")};
  environment.upgrade = upgrade == "on";

  // Health errors come after every other check, so an earlier bad variable is the one reported.
  if (std::string error = read_health(text, environment.health); !error.empty()) return {{}, error};
  return {std::move(environment), {}};
}
