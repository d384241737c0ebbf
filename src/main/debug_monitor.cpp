/*
 * Prints one status line every two seconds: the wall-clock time in the local zone, the time since
 * the process started, and the number of live tasks. debug_time_text builds the time part only
 * from the values handed to it, so fixed inputs give a fixed text. run_debug_monitor reads the
 * clocks and the local zone, and never returns.
 */
#include "main/debug_monitor.h"

#include <cstdio>
#include <thread>

#include "common/console.h"
#include "common/task_count.h"

using namespace std::chrono;

namespace {

// Set during static initialization, so the time since start counts from before main runs.
const steady_clock::time_point kProcessStart = steady_clock::now();

std::string two_digits(long value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02ld", value);
  return buf;
}

// Example: -19800 seconds gives the sign '-' and 330 minutes, so "-0530".
std::string utc_offset(long seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const long minutes = std::labs(seconds) / 60;
  return sign + two_digits(minutes / 60) + two_digits(minutes % 60);
}

// ".4107" for 410700000 ns; nothing for zero.
std::string fraction(long nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09ld", nanos);
  std::string text = buf;
  // Example: 410700000 prints as ".410700000", and the trailing zeros are cut to give ".4107". A
  // non-zero value always has a non-zero digit, so the search never fails.
  text.erase(text.find_last_not_of('0') + 1);
  return text;
}

}  // namespace

std::string debug_time_text(system_clock::time_point now, const std::tm& local,
                            nanoseconds since_start) {
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The part of the wall-clock time below one second, in nanoseconds.
  const long nanos = static_cast<long>((now.time_since_epoch() % seconds(1)) / nanoseconds(1));
  const std::string offset = utc_offset(local.tm_gmtoff);
  // A zone without an abbreviation repeats the offset, as in "+0530 +0530".
  const bool has_abbreviation = local.tm_zone && *local.tm_zone;
  char monotonic[48];
  // Example: 2001208334 ns gives "m=+2.001208334".
  std::snprintf(monotonic, sizeof monotonic, "m=+%lld.%09lld",
                static_cast<long long>(since_start / seconds(1)),
                static_cast<long long>((since_start % seconds(1)).count()));
  return date + fraction(nanos) + " " + offset + " " +
         (has_abbreviation ? std::string(local.tm_zone) : offset) + " " + monotonic;
}

void run_debug_monitor() {
  TaskCount task;
  for (;;) {
    std::this_thread::sleep_for(seconds(2));
    const auto now = system_clock::now();
    const auto since_start = duration_cast<nanoseconds>(steady_clock::now() - kProcessStart);
    const std::time_t seconds_now = system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r fills tm_gmtoff and tm_zone, which debug_time_text reads.
    localtime_r(&seconds_now, &local);
    console::print(debug_time_text(now, local, since_start) + " NumGoroutine " +
                   std::to_string(TaskCount::live()) + "\n");
  }
}
