#include "main/cluster_manager.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace {

struct SplitCase {
  const char* name;
  std::string_view body;
  std::vector<std::string> list;
};

class SplitBackendList : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitBackendList, TrimsTheEdgesAndCutsAtLineFeeds) {
  EXPECT_EQ(split_backend_list(GetParam().body), GetParam().list);
}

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

}  // namespace
