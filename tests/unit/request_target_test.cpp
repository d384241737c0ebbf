// A request target split into path and query, its path cleaned, and the
// Location that redirects an unclean one.
#include "admin/request_target.h"

#include <gtest/gtest.h>

#include <ostream>

#include "case_name.h"

namespace {

// Only the first '?' splits, so "token=a?b" stays whole in the query. The absolute form drops
// scheme and authority. Without any '?', has_query is false, which redirect_location relies on to
// tell no query from an empty one.
TEST(SplitTarget, OriginAndAbsoluteForms) {
  std::optional<RequestTarget> origin = split_target("/backend/list?token=a?b");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->path, "/backend/list");
  EXPECT_EQ(origin->query, "token=a?b");

  std::optional<RequestTarget> absolute = split_target("http://host:1/backend/add?x=1");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->path, "/backend/add");
  EXPECT_EQ(absolute->query, "x=1");

  std::optional<RequestTarget> bare = split_target("/backend/list");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_query);
}

// The asterisk form, the authority form, a relative path, a target with no scheme before "://" and
// an empty target all give nullopt.
TEST(SplitTarget, RejectsOtherForms) {
  for (std::string_view target : {"*", "host:443", "backend/list", "://x/y", ""})
    EXPECT_FALSE(split_target(target)) << target;
}

struct CleanCase {
  const char* name;
  std::string_view path;
  std::string_view cleaned;
  friend std::ostream& operator<<(std::ostream& os, const CleanCase& c) { return os << c.path; }
};

class CleanPath : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPath, Cleans) { EXPECT_EQ(clean_path(GetParam().path), GetParam().cleaned); }

// Doubled slashes collapse and "." segments drop. ".." removes one segment but never climbs above
// the root, so "/a/b/../../.." gives "/". A trailing slash survives only if the path ended with
// one: "/backend/." gives "/backend" but "/backend/./" gives "/backend/". An empty path becomes
// "/".
INSTANTIATE_TEST_SUITE_P(Table, CleanPath,
                         testing::Values(CleanCase{"EmptyIsRoot", "", "/"},
                                         CleanCase{"RootStays", "/", "/"},
                                         CleanCase{"CleanPathStays", "/backend/list", "/backend/list"},
                                         CleanCase{"TrailingSlashStays", "/backend/list/", "/backend/list/"},
                                         CleanCase{"DoubledSlashInside", "/backend//list", "/backend/list"},
                                         CleanCase{"DoubledSlashFirst", "//backend/list", "/backend/list"},
                                         CleanCase{"DoubledSlashLast", "/backend/list//", "/backend/list/"},
                                         CleanCase{"DotSegment", "/backend/./list", "/backend/list"},
                                         CleanCase{"DotDotSegment", "/backend/x/../list", "/backend/list"},
                                         CleanCase{"DotDotAboveRoot", "/../backend/list", "/backend/list"},
                                         CleanCase{"DotDotLast", "/backend/..", "/"},
                                         CleanCase{"DotDotSlashLast", "/backend/../", "/"},
                                         CleanCase{"DotLast", "/backend/.", "/backend"},
                                         CleanCase{"DotSlashLast", "/backend/./", "/backend/"},
                                         CleanCase{"OnlyDotDot", "/..", "/"},
                                         CleanCase{"DotDotsBeyondRoot", "/a/b/../../..", "/"},
                                         CleanCase{"DotsInsideNamesStay", "/.hidden/..x/...", "/.hidden/..x/..."}),
                         kCaseName);

// text is the raw input and escaped is the exact string escape_for_url must return, uppercase hex
// included.
struct EscapeCase {
  const char* name;
  std::string_view text;
  std::string_view escaped;
  friend std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.text; }
};

class EscapeForUrl : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForUrl, EncodesWhatMayNotStand) {
  EXPECT_EQ(escape_for_url(GetParam().text), GetParam().escaped);
}

// Unreserved characters, sub-delims, ':', '@', '/' and '?' stand. Every other byte becomes '%' and
// two uppercase hex digits. A '%' already followed by two hex digits stays with its original case,
// and any other '%' becomes "%25": "%4" gives "%254". Controls passes an explicit length of 7 so
// that the leading NUL is part of the text.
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

struct RedirectCase {
  const char* name;
  std::string_view target;
  std::optional<std::string> location;
  friend std::ostream& operator<<(std::ostream& os, const RedirectCase& c) { return os << c.target; }
};

class RedirectLocation : public testing::TestWithParam<RedirectCase> {};

// The target must split, because redirect_location takes a RequestTarget and not the raw string.
TEST_P(RedirectLocation, KeepsTheQueryAndEncodesWhatMayNotStand) {
  std::optional<RequestTarget> target = split_target(GetParam().target);
  ASSERT_TRUE(target);
  EXPECT_EQ(redirect_location(*target), GetParam().location);
}

// nullopt means the path is already clean, and dots or slashes in the query alone never force a
// redirect. Otherwise the Location is the cleaned path, then '?' and the query whenever has_query
// is set (even when empty), with both escaped but the query left uncleaned. An absolute form with
// no path gets "/". The backslash is escaped so the Location never starts with "/\", which
// browsers treat like "//" naming a host.
INSTANTIATE_TEST_SUITE_P(
    Table, RedirectLocation,
    testing::Values(RedirectCase{"CleanWithQuery", "/backend/list?token=x", std::nullopt},
                    RedirectCase{"CleanWithTrailingSlash", "/backend/list/", std::nullopt},
                    RedirectCase{"DoubledSlashKeepsQuery", "/backend//list?token=x", "/backend/list?token=x"},
                    RedirectCase{"DoubledSlashWithoutQuery", "/backend//list", "/backend/list"},
                    RedirectCase{"DoubledSlashKeepsEmptyQuery", "/backend//list?", "/backend/list?"},
                    RedirectCase{"QueryIsNotCleaned", "/backend/./list?a=//b", "/backend/list?a=//b"},
                    RedirectCase{"DotsInQueryOnly", "/x/?next=/../", std::nullopt},
                    RedirectCase{"AbsoluteFormGetsPath", "http://127.0.0.1:8082/backend//list?t=1", "/backend/list?t=1"},
                    RedirectCase{"AbsoluteFormWithoutPath", "http://127.0.0.1:8082?t=1", "/?t=1"},
                    RedirectCase{"BackslashCannotNameAHost", "/./\\evil.example", "/%5Cevil.example"},
                    RedirectCase{"DoubledSlashBeforeBackslash", "//\\evil.example", "/%5Cevil.example"},
                    RedirectCase{"QueryEncodedToo", "//x?a=\\b c", "/x?a=%5Cb%20c"},
                    RedirectCase{"NonAsciiEncoded", "/./\xc3\xa9", "/%C3%A9"},
                    RedirectCase{"EscapesStay", "//%5C%2e?q=%41%", "/%5C%2e?q=%41%25"}),
    kCaseName);

}  // namespace
