#include "proxy/loop/descriptor_room.h"

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <sys/resource.h>

#include "common/proxy_counters.h"
#include "proxy/loop/loop_balance.h"
#include "proxy/loop/orphaned_connect.h"

namespace {

// A connection holds its client's descriptor and its backend's.
constexpr size_t kDescriptorsPerConnection = 2;
// Where /proc cannot tell how many descriptors the process holds already.
constexpr size_t kUncountedHeld = 64;

// Written once before the loops' threads start, read by them only.
size_t budget = SIZE_MAX;

size_t held_now() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return kUncountedHeld;
  size_t count = 0;
  while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
  ::closedir(folder);
  return count;
}

}  // namespace

// The open-files limit less what the process holds already (listeners,
// rings, wake-ups, logs) and a reserve for admin requests, probes and pipes.
void set_descriptor_budget() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return;
  const size_t soft = static_cast<size_t>(files.rlim_cur);
  const size_t reserve = held_now() + std::max<size_t>(32, soft / 128);
  budget = soft > reserve ? soft - reserve : 0;
}

bool room_for_another_connection() {
  if (budget == SIZE_MAX) return true;
  // A loop whose own connections fit in its share of half the budget needs
  // no look at the other loops' counts, each on a cache line of its own; the
  // other half leaves room for orphaned connects, which are bounded apart.
  const size_t loops = usable_cores();
  const int64_t own = std::max<int64_t>(0, proxy_counters().own(kConnectionsOpen));
  if (static_cast<size_t>(own + 1) * kDescriptorsPerConnection * loops <= budget / 2) return true;
  const int64_t open = std::max<int64_t>(0, proxy_counters().sum(kConnectionsOpen) + clients_in_hand());
  const size_t held = static_cast<size_t>(open + 1) * kDescriptorsPerConnection + OrphanedConnect::held();
  return held <= budget;
}
