// The cost of the choice of a backend with 100,000 of them: leases taken
// and given back, one at a time on one thread, with every backend of weight
// 1 against weights spread over 1 to 256 (every weight class in use, the
// choice's worst case). Prints the CPU time per lease of each, in rounds
// that alternate them, and the medians.
//
//   g++ -std=c++20 -O2 -I src bench/lease_choice.cpp build/libmelzo_backends.a \
//       build/libmelzo_net.a build/libmelzo_common.a -o build/lease_choice && build/lease_choice
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "backends/registry.h"

namespace {

constexpr int kBackends = 100'000;
constexpr int kHeld = 200'000;   // relays held throughout: two a backend
constexpr int kLeases = 2'000'000;
constexpr int kRounds = 5;

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Registry& filled(Registry& registry, bool weighted) {
  for (int i = 0; i < kBackends; ++i) {
    registry.add("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256) + ":80",
                 weighted ? 1 + i % 256 : 1);
  }
  return registry;
}

// Nanoseconds of CPU per lease, each lease given back as the next is taken.
double per_lease(Registry& registry) {
  std::vector<ConnLease> held;
  held.reserve(kHeld);
  for (int i = 0; i < kHeld; ++i) held.push_back(registry.lease_least_loaded());
  const double start = cpu_seconds();
  for (int i = 0; i < kLeases; ++i) held[static_cast<size_t>(i) % kHeld] = registry.lease_least_loaded();
  return (cpu_seconds() - start) / kLeases * 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  Registry unweighted, weighted;
  filled(unweighted, false);
  filled(weighted, true);
  std::vector<double> plain, spread;
  for (int round = 0; round < kRounds; ++round) {
    // The order alternates, so that neither always runs on a warmer machine.
    if (round % 2 == 0) {
      plain.push_back(per_lease(unweighted));
      spread.push_back(per_lease(weighted));
    } else {
      spread.push_back(per_lease(weighted));
      plain.push_back(per_lease(unweighted));
    }
    std::printf("round %d: weight 1 %.0f ns/lease, weights 1-256 %.0f ns/lease\n", round,
                plain.back(), spread.back());
  }
  std::printf("median: weight 1 %.0f ns/lease, weights 1-256 %.0f ns/lease\n", median(plain),
              median(spread));
}
