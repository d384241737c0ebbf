#pragma once
// The figures of the usual process_ series, as this process's entries in
// /proc give them.
#include <cstdint>
#include <optional>
#include <string_view>

struct ProcessFigures {
  double start_time_seconds = 0;  // since the epoch
  double cpu_seconds = 0;         // user and system, all threads
  int64_t resident_bytes = 0;
  int64_t virtual_bytes = 0;
  int64_t open_fds = 0;
  int64_t max_fds = 0;  // the soft limit
};

// The clock ticks and page size in which /proc counts.
struct ProcUnits {
  long ticks_per_second;
  long page_size;
};

// The boot time, seconds since the epoch, from the text of /proc/stat.
std::optional<int64_t> parse_boot_time(std::string_view system_stat);

// CPU time, start time and memory from the text of /proc/self/stat; empty
// when it is not in the kernel's form. The descriptor figures are left 0.
std::optional<ProcessFigures> parse_process_stat(std::string_view self_stat, int64_t boot_time,
                                                 ProcUnits units);

// Every figure of this process; empty when /proc cannot be read.
std::optional<ProcessFigures> read_process_figures();
