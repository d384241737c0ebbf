/*
 * Gives an error's message with its first letter lower-cased, to sit mid-sentence.
 */
#include "common/error_text.h"

#include <cctype>

std::string error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}
