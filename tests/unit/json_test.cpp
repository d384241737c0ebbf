/*
 * Runs the same escape table against append_json_string from backends/json.h. Its rows and
 * expected outputs match those of the common version row for row.
 */
#include "backends/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Escape {
  std::string text;
  std::string json;  // without the surrounding quotes
};

class JsonStringTest : public testing::TestWithParam<Escape> {};

TEST_P(JsonStringTest, Escapes) {
  // Starting from "x" shows that the string is appended to the output, not written over it.
  std::string out = "x";
  append_json_string(out, GetParam().text);
  EXPECT_EQ(out, "x\"" + GetParam().json + "\"");
}

// With no name generator, the cases take numbered names; the rows and rules are those of the
// common escape table.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringTest,
    testing::Values(
        Escape{"", ""},
        Escape{"10.0.0.1:80", "10.0.0.1:80"},
        Escape{"a\"b", R"(a\"b)"},
        Escape{"a\\b", R"(a\\b)"},
        Escape{"\n\r\t", R"(\n\r\t)"},
        Escape{std::string("\0\x01\b\f\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)"},
        Escape{"<a&b>", R"(\u003ca\u0026b\u003e)"},
        Escape{"\x7f", "\x7f"},
        Escape{"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        Escape{"\xef\xbf\xbd", "\xef\xbf\xbd"},
        Escape{"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
        Escape{"a\xff" "b", R"(a\ufffdb)"},
        Escape{"\xc3", R"(\ufffd)"},
        Escape{"\xe2\x82" "A", R"(\ufffd\ufffdA)"},
        Escape{"\xc0\xaf", R"(\ufffd\ufffd)"},
        Escape{"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
        Escape{"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        Escape{"\x80\xc3\xa9", "\\ufffd\xc3\xa9"}));

}  // namespace
