// The cost of the choice of a backend with 100,000 of them: leases taken
// and given back, one at a time on one thread, with every backend of weight
// 1 against weights spread over 1 to 4 and over 1 to 256 (every weight
// class in use, the choice's worst case). Prints the CPU time per lease of
// each, in rounds that rotate their order, and the medians.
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

// Backends of weights 1, 1 + 1 % classes, ...: `classes` weight classes in use.
void fill(Registry& registry, int classes) {
  for (int i = 0; i < kBackends; ++i) {
    registry.add("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256) + ":80",
                 1 + i % classes);
  }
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

struct Contender {
  int classes;
  Registry registry;
  std::vector<double> figures;
};

}  // namespace

int main() {
  Contender contenders[] = {{1, {}, {}}, {4, {}, {}}, {256, {}, {}}};
  for (Contender& c : contenders) fill(c.registry, c.classes);
  constexpr size_t kCount = std::size(contenders);
  for (int round = 0; round < kRounds; ++round) {
    // The order rotates, so that none always runs on a warmer machine.
    for (size_t i = 0; i < kCount; ++i) {
      Contender& c = contenders[(static_cast<size_t>(round) + i) % kCount];
      c.figures.push_back(per_lease(c.registry));
    }
    std::printf("round %d:", round);
    for (const Contender& c : contenders) std::printf("  weights 1-%d %.0f ns", c.classes, c.figures.back());
    std::printf("\n");
  }
  std::printf("median per lease:");
  for (const Contender& c : contenders) std::printf("  weights 1-%d %.0f ns", c.classes, median(c.figures));
  std::printf("\n");
}
