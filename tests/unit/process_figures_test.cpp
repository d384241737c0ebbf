#include "admin/process_figures.h"

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"

namespace {

constexpr ProcUnits kUnits{100, 4096};
const std::string kSystemStat =
    "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5\nctxt 6\nbtime 1797412626\nprocesses 7\n";

// A real line's shape, with the command name given, utime 250, stime 50,
// starttime 587702, vsize 3133440 and rss 409 pages.
std::string self_stat(const std::string& command) {
  return "6318 (" + command +
         ") R 6316 6316 27977 0 -1 4194304 100 0 0 0 250 50 0 0 20 0 1 0 587702 3133440 409 "
         "18446744073709551615 93996016308224 93996016328105 140731059996496 0 0 0 0 0 0 0 0 0 "
         "17 0 0 0 0 0 0 93996016344112 93996016345728 93996512055296 140731060001213 "
         "140731060001233 140731060001233 140731060002795 0\n";
}

struct NamedCommand {
  const char* name;
  std::string command;
};

class ProcessStat : public testing::TestWithParam<NamedCommand> {};

TEST_P(ProcessStat, ReadsTheFieldsAfterTheCommandName) {
  std::optional<ProcessFigures> figures =
      parse_process_stat(self_stat(GetParam().command), kSystemStat, kUnits);
  ASSERT_TRUE(figures);
  EXPECT_DOUBLE_EQ(figures->start_time_seconds, 1797412626 + 5877.02);
  EXPECT_DOUBLE_EQ(figures->cpu_seconds, 3.0);
  EXPECT_EQ(figures->virtual_bytes, 3133440);
  EXPECT_EQ(figures->resident_bytes, 409 * 4096);
}

// A command name may hold spaces and parentheses of its own.
INSTANTIATE_TEST_SUITE_P(Table, ProcessStat,
                         testing::Values(NamedCommand{"Plain", "melzo"},
                                         NamedCommand{"Spaces", "a b c"},
                                         NamedCommand{"Parentheses", "x) R 1 2 (y"},
                                         NamedCommand{"Empty", ""}),
                         kCaseName);

struct Unreadable {
  const char* name;
  std::string self_stat;
  std::string system_stat;
};

class UnreadableStat : public testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableStat, GivesNothing) {
  EXPECT_FALSE(parse_process_stat(GetParam().self_stat, GetParam().system_stat, kUnits));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableStat,
    testing::Values(Unreadable{"Empty", "", kSystemStat},
                    Unreadable{"NoCommandName", "6318 R 6316", kSystemStat},
                    Unreadable{"CutShort", self_stat("melzo").substr(0, 80), kSystemStat},
                    Unreadable{"FieldNotANumber", "1 (m) R 1 1 1 0 -1 0 0 0 0 0 x 5 0 0 20 0 1 0 "
                                                  "7 8 9\n", kSystemStat},
                    Unreadable{"NoBootTime", self_stat("melzo"), "cpu  1 2 3 4\n"},
                    Unreadable{"BootTimeNotANumber", self_stat("melzo"), "btime soon\n"}),
    kCaseName);

TEST(ProcessFiguresOfThisProcess, AreThere) {
  std::optional<ProcessFigures> figures = read_process_figures();
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->start_time_seconds, 1e9);
  EXPECT_GT(figures->resident_bytes, 0);
  EXPECT_GE(figures->virtual_bytes, figures->resident_bytes);
  EXPECT_GE(figures->open_fds, 3);
  EXPECT_GE(figures->max_fds, figures->open_fds);
}

}  // namespace
