#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"

namespace {

struct Quoted {
  const char* name;
  std::string text;
  std::string quoted;
};

class Quote : public testing::TestWithParam<Quoted> {};

TEST_P(Quote, Quotes) { EXPECT_EQ(quote(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Table, Quote,
    testing::Values(
        Quoted{"Empty", "", R"("")"},
        Quoted{"PlainAddress", "10.0.0.1:80", R"("10.0.0.1:80")"},
        Quoted{"SpaceAndTilde", "a b~", R"("a b~")"},
        Quoted{"QuoteAndBackslash", "say \"hi\"\\", R"("say \"hi\"\\")"},
        Quoted{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        Quoted{"OtherControls", std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
        Quoted{"Delete", "\x7f", R"("\u007f")"},
        Quoted{"NonAsciiLetters", "caf\xc3\xa9 \xd0\xb6 \xe6\x97\xa5 \xf0\x9f\x98\x80",
               "\"caf\xc3\xa9 \xd0\xb6 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        Quoted{"C1Control", "\xc2\x85", R"("\u0085")"},
        Quoted{"NoBreakSpace", "a\xc2\xa0" "b", R"("a\u00a0b")"},
        Quoted{"FormatCharacters", "\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
        Quoted{"LineSeparator", "\xe2\x80\xa8", R"("\u2028")"},
        Quoted{"AboveBmp", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        Quoted{"ReplacementCharacterPrints", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        Quoted{"InvalidByte", "a\xff" "b", R"("a\xffb")"},
        Quoted{"TruncatedSequence", "\xe2\x82" "A", R"("\xe2\x82A")"},
        Quoted{"OverlongForm", "\xc0\xaf", R"("\xc0\xaf")"},
        Quoted{"Surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        Quoted{"AboveUnicode", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}),
    kCaseName);

}  // namespace
