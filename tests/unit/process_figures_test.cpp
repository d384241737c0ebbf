/*
 * Checks the parsing of a process's stat line and of the system stat's btime line, then reads the
 * live figures of the test process itself. Each table row goes through `parse_process_stat` or
 * `parse_boot_time` on its own, with a fixed boot time and fixed units. A readable line must give
 * exact seconds and bytes. An unreadable line must give no figures at all.
 */
#include "admin/process_figures.h"

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"

namespace {

// From the expectations below, the first figure divides clock ticks into seconds (587702 ticks
// give 5877.02 s) and the second multiplies pages into bytes (409 pages give 409 * 4096).
constexpr ProcUnits kUnits{100, 4096};
constexpr int64_t kBootTime = 1797412626;

// A real line's shape, with the command name given, utime 250, stime 50,
// starttime 587702, vsize 3133440 and rss 409 pages.
std::string self_stat(const std::string& command) {
  // After the closing parenthesis come the state, then twelve fields, then utime 250 and stime 50
  // (fields 14 and 15), then starttime 587702, vsize and rss at fields 22 to 24.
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
  // The parser must find the command's end from the last ")", since the "Parentheses" and "Empty"
  // rows would mislead a search for the first.
  std::optional<ProcessFigures> figures =
      parse_process_stat(self_stat(GetParam().command), kBootTime, kUnits);
  ASSERT_TRUE(figures);
  // Start time is the boot time plus starttime over the tick rate: 1797412626 + 587702 / 100.
  EXPECT_DOUBLE_EQ(figures->start_time_seconds, kBootTime + 5877.02);
  // CPU time is utime plus stime over the tick rate: (250 + 50) / 100 = 3.0.
  EXPECT_DOUBLE_EQ(figures->cpu_seconds, 3.0);
  EXPECT_EQ(figures->virtual_bytes, 3133440);
  // rss is given in pages, so 409 pages of 4096 bytes each.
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
  std::string text;
};

class UnreadableStat : public testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableStat, GivesNothing) {
  EXPECT_FALSE(parse_process_stat(GetParam().text, kBootTime, kUnits));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableStat,
    testing::Values(Unreadable{"Empty", ""}, Unreadable{"NoCommandName", "6318 R 6316"},
                    Unreadable{"CutShort", self_stat("melzo").substr(0, 80)},
                    Unreadable{"FieldNotANumber",
                               "1 (m) R 1 1 1 0 -1 0 0 0 0 0 x 5 0 0 20 0 1 0 7 8 9\n"}),
    kCaseName);

struct SystemStat {
  const char* name;
  std::string text;
  std::optional<int64_t> boot_time;
};

class BootTime : public testing::TestWithParam<SystemStat> {};

TEST_P(BootTime, IsTheBtimeLine) {
  // Both sides are optionals, so the rows for a missing btime, or one that is not a number, expect
  // an empty result rather than zero.
  EXPECT_EQ(parse_boot_time(GetParam().text), GetParam().boot_time);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BootTime,
    testing::Values(
        SystemStat{"AmongOthers", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5 6\nbtime 1797412626\n"
                                  "processes 7\n", 1797412626},
        SystemStat{"LastWithoutLineEnd", "ctxt 6\nbtime 12", 12},
        SystemStat{"Missing", "cpu  1 2 3 4\nctxt 6\n", std::nullopt},
        SystemStat{"NotANumber", "btime soon\n", std::nullopt},
        SystemStat{"OnlyAsPartOfAName", "xbtime 12\n", std::nullopt}),
    kCaseName);

// This reads the real files of the running test, so only broad bounds are checked: an epoch start
// time above 1e9, and resident memory within virtual memory.
TEST(ProcessFiguresOfThisProcess, AreThere) {
  std::optional<ProcessFigures> figures = read_process_figures();
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->start_time_seconds, 1e9);
  EXPECT_GT(figures->resident_bytes, 0);
  EXPECT_GE(figures->virtual_bytes, figures->resident_bytes);
  // The test process is expected to hold at least three descriptors open, and never more than its
  // limit.
  EXPECT_GE(figures->open_fds, 3);
  EXPECT_GE(figures->max_fds, figures->open_fds);
}

}  // namespace
