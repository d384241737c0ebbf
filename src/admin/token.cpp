#include "admin/token.h"

bool token_matches(std::string_view configured, std::string_view given) {
  if (configured.empty() || given.size() != configured.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < configured.size(); ++i)
    difference |= static_cast<unsigned char>(configured[i] ^ given[i]);
  return difference == 0;
}
