#include "common/json_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"

namespace {

struct Escape {
  const char* name;
  std::string text;
  std::string json;  // without the surrounding quotes
};

class JsonString : public testing::TestWithParam<Escape> {};

TEST_P(JsonString, Escapes) {
  // Starting from "x" shows that the string is appended to the output, not written over it.
  std::string out = "x";
  append_json_string(out, GetParam().text);
  EXPECT_EQ(out, "x\"" + GetParam().json + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonString,
    testing::Values(
        Escape{"Empty", "", ""},
        Escape{"PlainAddress", "10.0.0.1:80", "10.0.0.1:80"},
        Escape{"Quote", "a\"b", R"(a\"b)"},
        Escape{"Backslash", "a\\b", R"(a\\b)"},
        Escape{"NamedControls", "\n\r\t", R"(\n\r\t)"},
        Escape{"OtherControls", std::string("\0\x01\b\f\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)"},
        Escape{"HtmlSpecials", "<a&b>", R"(\u003ca\u0026b\u003e)"},
        Escape{"DeleteStays", "\x7f", "\x7f"},
        Escape{"NonAsciiStays", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        Escape{"ReplacementCharacterStays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        Escape{"JavaScriptLineSeparators", "\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
        Escape{"InvalidByte", "a\xff" "b", R"(a\ufffdb)"},
        Escape{"TruncatedAtEnd", "\xc3", R"(\ufffd)"},
        Escape{"TruncatedSequence", "\xe2\x82" "A", R"(\ufffd\ufffdA)"},
        Escape{"OverlongForm", "\xc0\xaf", R"(\ufffd\ufffd)"},
        Escape{"Surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
        Escape{"AboveUnicode", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        Escape{"StrayContinuationByte", "\x80\xc3\xa9", "\\ufffd\xc3\xa9"}),
    kCaseName);

}  // namespace
