/*
 * Uses fixed English name tables instead of strftime, so the output does not depend on the locale;
 * gmtime_r supplies the UTC fields. For example, time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
 */
#include "admin/http_date.h"

#include <cstdio>

std::string http_date(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                        utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                        utc.tm_min, utc.tm_sec);
  return std::string(text, static_cast<size_t>(n));
}
