/*
 * Keeps one leaky bucket per source of wrong tokens. wrong() leaks a bucket for the time since its
 * last update, adds one, caps it at kMaxLevel and maps the level to a delay; when the table is
 * full it first drops the lowest bucket.
 */
#include "admin/token_guesses.h"

#include <algorithm>
#include <cmath>

namespace {

using Clock = TokenGuesses::Clock;

// Doubling past the cap would overflow long before the level is that high.
constexpr double kMaxLevel = TokenGuesses::kFreeWrongTokens + 64;

double leaked(double level, Clock::time_point from, Clock::time_point to) {
  const double periods = std::chrono::duration<double>(to - from) /
                         std::chrono::duration<double>(TokenGuesses::kLeakPeriod);
  // A level falls by one per kLeakPeriod, so 7 becomes 4 after 18 s. It never goes below zero, and
  // it never rises when `to` precedes `from`.
  return std::max(0.0, level - std::max(0.0, periods));
}

Clock::duration delay_at(double level) {
  const double excess = level - TokenGuesses::kFreeWrongTokens;
  if (excess <= 0) return Clock::duration::zero();
  // The doublings are one fewer than the rounded-up excess. Level 11 gives 1 s, 12 gives 2 s and
  // 15 gives 16 s; 16 would give 32 s and is capped at 30 s.
  const int doublings = static_cast<int>(std::ceil(excess)) - 1;
  if (doublings >= 30) return TokenGuesses::kMaxDelay;
  return std::min<Clock::duration>(TokenGuesses::kFirstDelay * (int64_t{1} << doublings),
                                   TokenGuesses::kMaxDelay);
}

}  // namespace

TokenGuesses::Verdict TokenGuesses::wrong(const std::string& source, Clock::time_point now) {
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    if (sources_.size() >= max_sources_) make_room(now);
    found = sources_.emplace(source, Bucket{0, now, std::nullopt}).first;
  }
  Bucket& bucket = found->second;
  bucket.level = std::min(kMaxLevel, leaked(bucket.level, bucket.updated, now) + 1);
  bucket.updated = now;
  Verdict verdict{delay_at(bucket.level)};
  // A source is reported at most once per kReportPeriod, and only for a token that is delayed.
  if (verdict.delay > Clock::duration::zero() &&
      (!bucket.reported || now - *bucket.reported >= kReportPeriod)) {
    bucket.reported = now;
    verdict.report = true;
  }
  return verdict;
}

void TokenGuesses::make_room(Clock::time_point now) {
  auto lowest = sources_.begin();
  double lowest_level = leaked(lowest->second.level, lowest->second.updated, now);
  for (auto it = std::next(sources_.begin()); it != sources_.end() && lowest_level > 0; ++it) {
    const double level = leaked(it->second.level, it->second.updated, now);
    if (level < lowest_level) {
      lowest = it;
      lowest_level = level;
    }
  }
  sources_.erase(lowest);
}

std::string guess_source(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  // A v4-mapped address counts under its IPv4 form, so it shares the bucket of the same address
  // seen as IPv4.
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}
