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

// CPU time, start time and memory from the texts of /proc/self/stat and
// /proc/stat (whose "btime" is the boot time); empty when either is not in
// the kernel's form. The descriptor figures are left 0.
std::optional<ProcessFigures> parse_process_stat(std::string_view self_stat,
                                                 std::string_view system_stat, ProcUnits units);

// Every figure of this process; empty when /proc cannot be read.
std::optional<ProcessFigures> read_process_figures();
