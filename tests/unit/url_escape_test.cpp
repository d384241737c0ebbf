/*
 * Table tests for escaping text for a URL. Characters allowed to stand stay as they are, and every
 * other byte becomes a percent sign and two uppercase hex digits. A percent sign stays as it is
 * only when two hex digits follow it.
 */
#include "admin/url_escape.h"

#include <gtest/gtest.h>

#include <ostream>

#include "case_name.h"

namespace {

struct EscapeCase {
  const char* name;
  std::string_view text;
  std::string_view escaped;
  // Printing a case shows its text, so gtest's messages name the input.
  friend std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.text; }
};

class EscapeForUrl : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForUrl, EncodesWhatMayNotStand) {
  EXPECT_EQ(escape_for_url(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeForUrl,
    testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"WhatMayStandStays", "/aZ09-._~!$&'()*+,;=:@/?", "/aZ09-._~!$&'()*+,;=:@/?"},
        EscapeCase{"Backslash", "/\\evil.example", "/%5Cevil.example"},
        EscapeCase{"Space", "/a b", "/a%20b"},
        EscapeCase{"Controls", std::string_view("/\0\t\r\n\x1f\x7f", 7), "/%00%09%0D%0A%1F%7F"},
        EscapeCase{"NonAscii", "/\xc3\xa9\xff", "/%C3%A9%FF"},
        EscapeCase{"Delimiters", "\"#<>[]^`{|}", "%22%23%3C%3E%5B%5D%5E%60%7B%7C%7D"},
        EscapeCase{"EscapeStays", "/%2F%2e%aB", "/%2F%2e%aB"},
        EscapeCase{"PercentWithoutEscape", "/100%/%zz/%4", "/100%25/%25zz/%254"},
        EscapeCase{"PercentAtTheEnd", "%", "%25"}),
    kCaseName);

}  // namespace
