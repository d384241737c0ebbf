/*
 * Checks two text helpers through table-driven parameterized cases. split_backend_list turns a
 * body into a list of backend addresses, and without_token_values blanks a token wherever it
 * stands as a query value. Each row's name goes to kCaseName, the suite's name generator, and each
 * result is compared whole against the row's expected value.
 */
#include "main/cluster_manager.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace {

// One row of the split table: a case name, the body given in, and the addresses expected back, in
// order.
struct SplitCase {
  const char* name;
  std::string_view body;
  std::vector<std::string> list;
};

class SplitBackendList : public testing::TestWithParam<SplitCase> {};

// The rows show the rule: only CR, LF and space are trimmed from the two ends of the whole body,
// and the rest is then cut at each LF. A CR before an inner LF therefore stays, and so does a tab
// at either end. For example "a:1\r\nb:2\r\nc:3\r\n" loses only its final CR LF and gives "a:1\r",
// "b:2\r", "c:3".
TEST_P(SplitBackendList, TrimsTheEdgesAndCutsAtLineFeeds) {
  EXPECT_EQ(split_backend_list(GetParam().body), GetParam().list);
}

// An empty body, or one made only of edge characters, gives one empty entry rather than an empty
// list, as the last two rows show.
const SplitCase split_cases[] = {
    {"two_lines_each_ending_in_lf", "10.0.0.1:80\n10.0.0.2:80\n", {"10.0.0.1:80", "10.0.0.2:80"}},
    {"crlf_keeps_cr_on_all_but_last", "a:1\r\nb:2\r\nc:3\r\n", {"a:1\r", "b:2\r", "c:3"}},
    {"blank_line_gives_empty_address", "a:1\n\nb:2", {"a:1", "", "b:2"}},
    {"spaces_around_one_address", "   a:1  ", {"a:1"}},
    {"spaces_inside_a_line_stay", "a:1 \n b:2", {"a:1 ", " b:2"}},
    {"mixed_edges_are_trimmed", "\r\n \n a:1\n\r \r\n", {"a:1"}},
    {"tab_at_end_stays", "a:1\nb:2\t", {"a:1", "b:2\t"}},
    {"tab_at_start_stays", "\ta:1", {"\ta:1"}},
    {"no_line_end_at_all", "a:1", {"a:1"}},
    {"empty_body_gives_one_empty_address", "", {""}},
    {"only_cr_lf_and_spaces_give_one_empty_address", "\r\n \n\r  \n", {""}},
};

INSTANTIATE_TEST_SUITE_P(Bodies, SplitBackendList, testing::ValuesIn(split_cases),
                         kCaseName);

// One row of the redaction table: the input text, the token to hide, and the text expected back.
struct RedactCase {
  const char* name;
  std::string_view text;
  std::string_view token;
  std::string_view redacted;
};

class WithoutTokenValues : public testing::TestWithParam<RedactCase> {};

// A value is removed when, read raw or percent-decoded (hex in either case, '+' as space), it is
// exactly the token or the token repeated. A value that only contains the token or stops short of
// it stays, and text outside a "token=" value is never touched.
TEST_P(WithoutTokenValues, RemovesTheTokenOnlyAsAValue) {
  EXPECT_EQ(without_token_values(GetParam().text, GetParam().token), GetParam().redacted);
}

// An error line that quotes the request address. With the token "1", every other 1 in the address
// and port must stay, as the first row checks.
constexpr std::string_view kRefused =
    R"(Get "http://127.0.0.1:4100/list?token=1": Failed to connect to 127.0.0.1 port 4100 after 1 ms)";

const RedactCase redact_cases[] = {
    {"short_token_leaves_the_address_whole", kRefused, "1",
     R"(Get "http://127.0.0.1:4100/list?token=": Failed to connect to 127.0.0.1 port 4100 after 1 ms)"},
    {"token_inside_the_address_stays", R"(Get "http://127.0.0.1:4100/list?token=0.0": 127.0.0.1)", "0.0",
     R"(Get "http://127.0.0.1:4100/list?token=": 127.0.0.1)"},
    {"raw", "/list?token=s3cret", "s3cret", "/list?token="},
    {"before_more_of_the_query", "/list?token=s3cret&zone=a", "s3cret", "/list?token=&zone=a"},
    {"every_value", "/a?token=s3cret then /b?token=s3cret", "s3cret", "/a?token= then /b?token="},
    {"percent_encoded_either_case", "?token=s%33cr%65t ?token=%73%33%43", "s3cret", "?token= ?token=%73%33%43"},
    {"percent_encoded_bytes_of_non_ascii", "?token=s%C3%A9c", "s\xc3\xa9" "c", "?token="},
    {"space_as_plus_or_escape", "?token=a+b ?token=a%20b", "a b", "?token= ?token="},
    {"literal_percent", "?token=ab%25", "ab%25", "?token="},
    {"escaped_percent", "?token=ab%25", "ab%", "?token="},
    {"escaped_percent_before_digits", "?token=%2541", "%41", "?token="},
    {"token_written_twice", "?token=s3crets3cret&x", "s3cret", "?token=&x"},
    {"other_value_stays", "?token=s3crex", "s3cret", "?token=s3crex"},
    {"cut_short_stays", "?token=s3cre", "s3cret", "?token=s3cre"},
    {"outside_a_value_stays", "s3cret /s3cret ?tok=s3cret", "s3cret", "s3cret /s3cret ?tok=s3cret"},
    {"empty_token_changes_nothing", "?token=&token=a", "", "?token=&token=a"},
};

INSTANTIATE_TEST_SUITE_P(Texts, WithoutTokenValues, testing::ValuesIn(redact_cases), kCaseName);

// 128 << 10 is 131072, so a value of that many bytes must still be matched and cut as one piece.
TEST(WithoutTokenValues, TakesATokenAsLongAsAnEnvironmentVariableMayBe) {
  const std::string token(128 << 10, 'k');
  EXPECT_EQ(without_token_values("/list?token=" + token + "\": refused", token), "/list?token=\": refused");
}

}  // namespace
