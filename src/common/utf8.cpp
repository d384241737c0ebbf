/*
 * Decodes one UTF-8 sequence at the front of text: the lead byte sets its length, payload bits and
 * least legal value, and any fault gives a one-byte invalid step.
 */
#include "common/utf8.h"

Utf8Step decode_utf8(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const Utf8Step invalid{0, 1, false};
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  size_t length;
  char32_t cp;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() < length) return invalid;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // E0 80 80 decodes to 0, below min 0x800, so overlong forms fail here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, length, true};
}
