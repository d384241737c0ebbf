/*
 * Checks debug_time_text, which joins an instant, its broken-down local time and a time since
 * start into one line of text. Each row keeps the same local wall clock and varies the fraction of
 * the second, the UTC offset, the zone name and the time since start, then gives the exact text
 * expected.
 */
#include "main/debug_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "case_name.h"

namespace {

using namespace std::chrono;

// fraction is added to the instant below the second; offset_seconds and zone fill tm_gmtoff and
// tm_zone; since_start is printed after "m=+".
struct TimeCase {
  std::string name;
  nanoseconds fraction;  // of the second 2018-07-05 10:02:03 local time
  long offset_seconds;
  const char* zone;
  nanoseconds since_start;
  std::string text;
};

class DebugTime : public testing::TestWithParam<TimeCase> {};

TEST_P(DebugTime, Formats) {
  const TimeCase& c = GetParam();
  std::tm local{};
  local.tm_year = 2018 - 1900;
  local.tm_mon = 7 - 1;
  local.tm_mday = 5;
  local.tm_hour = 10;
  local.tm_min = 2;
  local.tm_sec = 3;
  local.tm_gmtoff = c.offset_seconds;
  local.tm_zone = c.zone;
  // The UTC instant is the local wall time minus the offset. With an offset of 7200 the instant is
  // two hours earlier, while the tm fields still read 10:02:03.
  const sys_seconds utc = sys_days(year(2018) / July / 5) + hours(10) + minutes(2) + seconds(3) -
                          seconds(c.offset_seconds);
  EXPECT_EQ(debug_time_text(system_clock::time_point(utc) +
                                duration_cast<system_clock::duration>(c.fraction),
                            local, c.since_start),
            c.text);
}

// The rows show the fraction loses its trailing zeros, and its point when it is zero, but keeps
// leading zeros (1000ns gives ".000001"). The since-start part always has nine digits, and an
// empty or null zone name is replaced by the offset printed a second time.
INSTANTIATE_TEST_SUITE_P(
    Table, DebugTime,
    testing::Values(
        TimeCase{"Example", 410700000ns, 0, "UTC", 2s + 1208334ns,
                 "2018-07-05 10:02:03.4107 +0000 UTC m=+2.001208334"},
        TimeCase{"ZeroFractionHasNoPoint", 0ns, 0, "UTC", 2s,
                 "2018-07-05 10:02:03 +0000 UTC m=+2.000000000"},
        TimeCase{"AllNineDigits", 123456789ns, 0, "UTC", 0ns,
                 "2018-07-05 10:02:03.123456789 +0000 UTC m=+0.000000000"},
        TimeCase{"LeadingZerosKept", 1000ns, 7200, "CEST", 12345s + 5ns,
                 "2018-07-05 10:02:03.000001 +0200 CEST m=+12345.000000005"},
        TimeCase{"NegativeOffset", 500000000ns, -(3 * 3600 + 30 * 60), "NDT", 999999999ns,
                 "2018-07-05 10:02:03.5 -0330 NDT m=+0.999999999"},
        TimeCase{"NoAbbreviationRepeatsOffset", 0ns, 5 * 3600 + 45 * 60, "", 4s,
                 "2018-07-05 10:02:03 +0545 +0545 m=+4.000000000"},
        TimeCase{"NoZoneNameRepeatsOffset", 0ns, -8 * 3600, nullptr, 4s,
                 "2018-07-05 10:02:03 -0800 -0800 m=+4.000000000"}),
    kCaseName);

}  // namespace
