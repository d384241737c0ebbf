/*
 * Turns the operator's environment values into settings. Each parser matches exact, case-sensitive
 * strings and returns no value for anything else, so a caller can tell a mistyped value from a
 * control left unset.
 */
#include "proxy/session/proxy_settings.h"

std::optional<ProxyProtocol> parse_proxy_protocol(std::string_view value) {
  if (value.empty()) return ProxyProtocol::kNone;
  if (value == "v1") return ProxyProtocol::kV1;
  if (value == "v2") return ProxyProtocol::kV2;
  return std::nullopt;
}

std::optional<AccessLog> parse_access_log(std::string_view value) {
  if (value.empty()) return AccessLog::kOff;
  if (value == "stdout") return AccessLog::kStdout;
  if (value == "stderr") return AccessLog::kStderr;
  return std::nullopt;
}

// Unlike the other parsers, an empty value gives no version here rather than an off setting.
std::optional<HeaderVersions> parse_header_versions(std::string_view value) {
  if (value == "v1") return HeaderVersions::kV1;
  if (value == "v2") return HeaderVersions::kV2;
  if (value == "any") return HeaderVersions::kAny;
  return std::nullopt;
}
