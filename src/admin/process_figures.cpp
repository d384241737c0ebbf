#include "admin/process_figures.h"

#include <charconv>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// The fields of /proc/self/stat counted from 1, as proc(5) numbers them.
constexpr size_t kUserTicks = 14;
constexpr size_t kSystemTicks = 15;
constexpr size_t kStartTicks = 22;
constexpr size_t kVirtualBytes = 23;
constexpr size_t kResidentPages = 24;
// Field 2, the command name in parentheses, may itself hold spaces and
// parentheses; the fields after its last ")" begin with field 3.
constexpr size_t kFirstAfterName = 3;

std::optional<int64_t> number(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  size_t begin = text.find_first_not_of(" \n");
  while (begin != std::string_view::npos) {
    size_t end = text.find_first_of(" \n", begin);
    if (end == std::string_view::npos) end = text.size();
    found.push_back(text.substr(begin, end - begin));
    begin = text.find_first_not_of(" \n", end);
  }
  return found;
}

// Field `field` of /proc/self/stat from the fields after the command name.
std::optional<int64_t> stat_field(const std::vector<std::string_view>& after_name, size_t field) {
  const size_t index = field - kFirstAfterName;
  if (index >= after_name.size()) return std::nullopt;
  return number(after_name[index]);
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The listing's own descriptor is not counted.
std::optional<int64_t> open_descriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return std::nullopt;
  const std::string own = std::to_string(dirfd(listing));
  int64_t count = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  closedir(listing);
  return count;
}

// /proc/stat is long on a machine with many CPUs and interrupts, and the
// boot time never changes: it is read until it has been read once (a
// shortage of descriptors can stop a read). Only the admin service's thread
// asks.
std::optional<int64_t> boot_time() {
  static std::optional<int64_t> booted;
  if (!booted) {
    const std::optional<std::string> system_stat = read_text("/proc/stat");
    if (system_stat) booted = parse_boot_time(*system_stat);
  }
  return booted;
}

}  // namespace

std::optional<int64_t> parse_boot_time(std::string_view system_stat) {
  for (size_t begin = 0; begin < system_stat.size();) {
    size_t end = system_stat.find('\n', begin);
    if (end == std::string_view::npos) end = system_stat.size();
    std::string_view line = system_stat.substr(begin, end - begin);
    if (line.starts_with("btime ")) return number(line.substr(6));
    begin = end + 1;
  }
  return std::nullopt;
}

std::optional<ProcessFigures> parse_process_stat(std::string_view self_stat, int64_t boot_time,
                                                 ProcUnits units) {
  const size_t name_end = self_stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> after_name = words(self_stat.substr(name_end + 1));
  const auto user = stat_field(after_name, kUserTicks);
  const auto system = stat_field(after_name, kSystemTicks);
  const auto start = stat_field(after_name, kStartTicks);
  const auto virtual_bytes = stat_field(after_name, kVirtualBytes);
  const auto resident_pages = stat_field(after_name, kResidentPages);
  if (!user || !system || !start || !virtual_bytes || !resident_pages) return std::nullopt;
  const auto ticks = static_cast<double>(units.ticks_per_second);
  ProcessFigures figures;
  figures.start_time_seconds = static_cast<double>(boot_time) + static_cast<double>(*start) / ticks;
  figures.cpu_seconds = static_cast<double>(*user + *system) / ticks;
  figures.virtual_bytes = *virtual_bytes;
  figures.resident_bytes = *resident_pages * units.page_size;
  return figures;
}

std::optional<ProcessFigures> read_process_figures() {
  const std::optional<std::string> self_stat = read_text("/proc/self/stat");
  const std::optional<int64_t> booted = boot_time();
  const std::optional<int64_t> open_fds = open_descriptors();
  rlimit limit{};
  if (!self_stat || !booted || !open_fds || getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::nullopt;
  std::optional<ProcessFigures> figures =
      parse_process_stat(*self_stat, *booted, {sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE)});
  if (!figures) return std::nullopt;
  figures->open_fds = *open_fds;
  figures->max_fds = static_cast<int64_t>(limit.rlim_cur);
  return figures;
}
