#pragma once
// The value of an HTTP Date header (IMF-fixdate, always GMT), independent of
// the process's locale.
#include <ctime>
#include <string>

std::string http_date(std::time_t when);
