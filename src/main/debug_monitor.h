#pragma once
#include <chrono>
#include <ctime>
#include <string>

// Every two seconds, one line on standard output with the time and the
// number of live tasks. Never returns.
void run_debug_monitor();

// "2018-07-05 10:02:03.4107 +0000 UTC m=+2.001208334": the wall-clock time in
// the local zone, then the time since the process started.
std::string debug_time_text(std::chrono::system_clock::time_point now, const std::tm& local,
                            std::chrono::nanoseconds since_start);
