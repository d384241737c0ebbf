#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Quoted {
  std::string text;
  std::string quoted;
};

class QuoteTest : public testing::TestWithParam<Quoted> {};

TEST_P(QuoteTest, Quotes) { EXPECT_EQ(quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    testing::Values(
        Quoted{"", R"("")"},
        Quoted{"10.0.0.1:80", R"("10.0.0.1:80")"},
        Quoted{"a b~", R"("a b~")"},
        Quoted{"say \"hi\"\\", R"("say \"hi\"\\")"},
        Quoted{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        Quoted{std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
        Quoted{"\x7f", R"("\x7f")"},
        Quoted{"caf\xc3\xa9 \xd0\xb6 \xe6\x97\xa5 \xf0\x9f\x98\x80",
               "\"caf\xc3\xa9 \xd0\xb6 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        Quoted{"\xc2\x85", R"("\u0085")"},
        Quoted{"a\xc2\xa0" "b", R"("a\u00a0b")"},
        Quoted{"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
        Quoted{"\xe2\x80\xa8", R"("\u2028")"},
        Quoted{"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        Quoted{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        Quoted{"a\xff" "b", R"("a\xffb")"},
        Quoted{"\xe2\x82" "A", R"("\xe2\x82A")"},
        Quoted{"\xc0\xaf", R"("\xc0\xaf")"},
        Quoted{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        Quoted{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}));

}  // namespace
