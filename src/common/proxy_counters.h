#pragma once
// What the data path counts for the whole process, read by the metrics.
#include <cstdint>
#include <string_view>

#include "common/sharded_counters.h"

enum ProxyCounter : size_t {
  kClientsAccepted,
  kAcceptErrors,
  kRefusedNoBackend,     // closed because no backend was online
  kRefusedLocalShortage, // a connect failed for a local reason
  kRelaysOpen,           // a gauge: up at a relay's start, down at its end
  kConnectionsOpen,      // a gauge: clients accepted whose connection has not ended
  kDraining,             // 1 once SIGTERM has begun a drain
  kProxyCounterCount,
};

ShardedCounters<kProxyCounterCount>& proxy_counters();

// Why a relay ended: the first of its directions to end, unless a failure
// ended it, which then names the failure.
enum class RelayEnd : uint8_t {
  kClientEnded,   // the client ended its stream
  kBackendEnded,  // the backend ended its stream
  kClientReset,   // the client's connection broke (a reset, or an error on it)
  kBackendReset,  // the backend's connection broke
  kSendFailed,    // passing bytes on failed
  kLocalFailure,  // this host ran out of something
  kIdle,          // no byte moved either way for the idle limit
};
inline constexpr size_t kRelayEndCount = 7;

ShardedCounters<kRelayEndCount>& relay_ends();

// The access log's own figures, shown only while it is on.
enum AccessLogCounter : size_t {
  kAccessLogOn,       // 1 while the access log is written
  kAccessLogDropped,  // lines its reader could not take
  kAccessLogCounterCount,
};
ShardedCounters<kAccessLogCounterCount>& access_log_counts();

// With MELZO_ACCEPT_PROXY only: clients closed for their PROXY header.
enum ProxyHeaderCounter : size_t {
  kProxyHeadersAsked,  // 1 while every client must begin with one
  kProxyHeaderInvalid,
  kProxyHeaderMissing,  // the connection ended before the header was whole
  kProxyHeaderLate,
  kProxyHeaderCounterCount,
};
ShardedCounters<kProxyHeaderCounterCount>& proxy_header_counts();

// The name of `reason` in the metrics and the access log.
std::string_view relay_end_name(RelayEnd reason);
