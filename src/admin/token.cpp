/*
 * Reads and checks the administration token; token_matches ORs together the XOR of every byte
 * pair, never stopping at the first difference.
 */
#include "admin/token.h"

#include <boost/beast/core/string.hpp>

namespace {

constexpr std::string_view kBearer = "Bearer";

}  // namespace

bool token_matches(std::string_view configured, std::string_view given) {
  if (configured.empty() || given.size() != configured.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < configured.size(); ++i)
    difference |= static_cast<unsigned char>(configured[i] ^ given[i]);
  return difference == 0;
}

std::string_view bearer_token(std::string_view authorization) {
  if (!boost::beast::iequals(authorization.substr(0, kBearer.size()), kBearer)) return {};
  const std::string_view rest = authorization.substr(kBearer.size());
  const size_t token = rest.find_first_not_of(" \t");
  // Zero means no space or tab follows the scheme, as in "Bearerx", and npos means nothing else
  // follows; both refuse.
  if (token == 0 || token == std::string_view::npos) return {};
  return rest.substr(token);
}
