/*
 * Tests the pacing of wrong admin tokens from one source. A source gets ten free wrong guesses,
 * then delays that start at one second and double up to a 30-second cap, while its count leaks
 * away at ten a minute. The parameterised cases feed offsets from a fixed start and compare the
 * delays returned. Other tests cover separate sources, a report flag raised once a minute,
 * forgetting the quietest source when the table is full, and how an address is reduced to a source
 * key.
 */
#include "admin/token_guesses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "case_name.h"

using namespace std::chrono_literals;
using Clock = TokenGuesses::Clock;

namespace {

// Wrong tokens from one source at the given offsets from a start, and the
// delay each must get.
struct PacingCase {
  const char* name;
  std::vector<Clock::duration> at;
  std::vector<Clock::duration> delays;
};

class Pacing : public testing::TestWithParam<PacingCase> {};

// Builds count offsets spaced apart from each other, starting at from; when apart is zero, they
// all land at the same instant.
std::vector<Clock::duration> burst(int count, Clock::duration apart, Clock::duration from = 0s) {
  std::vector<Clock::duration> at;
  for (int i = 0; i < count; ++i) at.push_back(from + i * apart);
  return at;
}

std::vector<Clock::duration> zeros(int count) { return std::vector<Clock::duration>(count, 0s); }

std::vector<Clock::duration> joined(std::vector<Clock::duration> a,
                                    const std::vector<Clock::duration>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_P(Pacing, DelaysEachWrongTokenAsItsSourceDeserves) {
  const PacingCase& c = GetParam();
  TokenGuesses guesses;
  const Clock::time_point start{};
  std::vector<Clock::duration> delays;
  // All guesses come from one source, so each delay depends on every guess before it in the list.
  for (Clock::duration at : c.at) delays.push_back(guesses.wrong("192.0.2.1", start + at).delay);
  EXPECT_EQ(delays, c.delays);
}

// Traced for the last case: twelve guesses at once give ten free, then 1s and 2s. The next ten
// come 72 seconds later, and at ten a minute that is long enough for all twelve to leak away, so
// those ten are free again.
INSTANTIATE_TEST_SUITE_P(
    TokenGuesses, Pacing,
    testing::Values(
        PacingCase{"ten_typos_at_once_are_free", burst(10, 0s), zeros(10)},
        PacingCase{"the_eleventh_waits_a_second_then_doubling", burst(14, 1ms),
                   joined(zeros(10), {1s, 2s, 4s, 8s})},
        PacingCase{"the_delay_stops_at_the_cap", burst(20, 0s),
                   joined(zeros(10), {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s})},
        // Ten a minute leak away: an operator mistyping now and then is
        // never slowed, however long it goes on.
        PacingCase{"one_typo_every_six_seconds_forever", burst(200, 6s), zeros(200)},
        PacingCase{"a_quiet_minute_after_a_burst_frees_the_next_ten",
                   joined(burst(12, 0s), burst(10, 0s, 72s)),
                   joined(joined(zeros(10), {1s, 2s}), zeros(10))}),
    kCaseName);

TEST(TokenGuesses, SourcesArePacedApart) {
  TokenGuesses guesses;
  const Clock::time_point now{};
  for (int i = 0; i < 11; ++i) guesses.wrong("192.0.2.1", now);
  // Eleven wrong guesses at one instant make this the twelfth, the second past the free ten, so it
  // waits 2s; another source is counted on its own and starts at zero.
  EXPECT_EQ(guesses.wrong("192.0.2.1", now).delay, 2s);
  EXPECT_EQ(guesses.wrong("192.0.2.2", now).delay, 0s);
}

TEST(TokenGuesses, ReportsASlowedSourceOnceAMinute) {
  TokenGuesses guesses;
  const Clock::time_point start{};
  std::vector<int> reported_at;
  for (int second = 0; second < 150; ++second) {
    if (guesses.wrong("192.0.2.1", start + second * 1s).report) reported_at.push_back(second);
  }
  // One a second fills five sixths a second: past ten after 11 seconds.
  EXPECT_EQ(reported_at, (std::vector<int>{11, 71, 131}));
}

TEST(TokenGuesses, TheTableForgetsTheQuietestSourceWhenFull) {
  // The table holds only two sources, so the third source forces one of them out.
  TokenGuesses guesses(2);
  const Clock::time_point now{};
  for (int i = 0; i < 11; ++i) guesses.wrong("192.0.2.1", now);
  guesses.wrong("192.0.2.2", now);
  guesses.wrong("192.0.2.3", now);  // forgets .2, the lower bucket
  EXPECT_EQ(guesses.sources(), 2u);
  EXPECT_EQ(guesses.wrong("192.0.2.1", now).delay, 2s);
  // The second source was forgotten, so it comes back with an empty count and no delay, while the
  // first kept its count and waits 2s.
  EXPECT_EQ(guesses.wrong("192.0.2.2", now).delay, 0s);
}

struct SourceCase {
  const char* name;
  const char* address;
  const char* source;
};

class Source : public testing::TestWithParam<SourceCase> {};

TEST_P(Source, NamesTheHostOrItsNetwork) {
  // IPv4 and IPv4-mapped addresses name the single host; IPv6 addresses are grouped by their /64
  // prefix, so the loopback address falls into the all-zero /64.
  EXPECT_EQ(guess_source(boost::asio::ip::make_address(GetParam().address)), GetParam().source);
}

INSTANTIATE_TEST_SUITE_P(
    TokenGuesses, Source,
    testing::Values(SourceCase{"ipv4", "127.0.0.1", "127.0.0.1"},
                    SourceCase{"ipv4_mapped", "::ffff:10.1.2.3", "10.1.2.3"},
                    SourceCase{"ipv6_by_its_64", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                    SourceCase{"ipv6_loopback", "::1", "::/64"}),
    kCaseName);

}  // namespace
