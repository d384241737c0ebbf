/*
 * Checks unescape_bytes: each escape becomes one byte, other bytes (non-ASCII ones included) pass
 * through unchanged, and any malformed escape gives no result instead of a partly decoded one.
 */
#include "main/escaped_bytes.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(UnescapeBytes, TurnsEachEscapeIntoItsByte) {
  EXPECT_EQ(unescape_bytes(""), "");
  EXPECT_EQ(unescape_bytes("PING\\r\\n"), "PING\r\n");
  EXPECT_EQ(unescape_bytes("GET /health HTTP/1.0\\r\\n\\r\\n"), "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(unescape_bytes("\\t\\\\\\0"), "\t\\\0"s);
  EXPECT_EQ(unescape_bytes("\\x00\\x08\\x16\\xfF"), "\x00\x08\x16\xff"s);
  EXPECT_EQ(unescape_bytes("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(UnescapeBytes, RefusesABackslashBeforeAnythingElse) {
  // \x needs exactly two hex digits, and the x must be lower case.
  for (std::string_view bad : {"\\", "PING\\", "\\q", "\\x", "\\x4", "\\xg0", "\\x+1", "\\X41", "\\ "}) {
    EXPECT_FALSE(unescape_bytes(bad)) << bad;
  }
}
