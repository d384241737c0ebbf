/*
 * Checks that http_date gives seconds since the epoch as an IMF-fixdate in GMT, including the
 * epoch itself and a leap day.
 */
#include "admin/http_date.h"

#include <gtest/gtest.h>

TEST(HttpDate, ImfFixdateInGmt) {
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
}
