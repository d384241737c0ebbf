#pragma once
// The addresses that send wrong tokens, so that guessing the token is slow:
// each address fills a bucket by one for every wrong token, which leaks ten
// a minute. Wrong tokens within what an operator mistyping fills are
// answered at once; past that, each is answered after a delay that doubles
// with the level, up to a cap. A right token is never delayed and leaves
// the bucket as it is, so that a page polling with the right token from the
// same address does not empty it for whoever guesses beside it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

class TokenGuesses {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kFreeWrongTokens = 10;
  static constexpr Clock::duration kLeakPeriod = std::chrono::seconds(6);  // one token's worth
  static constexpr Clock::duration kFirstDelay = std::chrono::seconds(1);
  static constexpr Clock::duration kMaxDelay = std::chrono::seconds(30);
  static constexpr Clock::duration kReportPeriod = std::chrono::minutes(1);
  static constexpr size_t kMaxSources = 4096;

  struct Verdict {
    Clock::duration delay{};  // zero: answer at once
    bool report = false;      // the first delay for this source in a report period
  };

  explicit TokenGuesses(size_t max_sources = kMaxSources) : max_sources_(max_sources) {}

  // A wrong token from `source` at `now`.
  Verdict wrong(const std::string& source, Clock::time_point now);

  size_t sources() const { return sources_.size(); }

 private:
  struct Bucket {
    double level = 0;
    Clock::time_point updated;
    std::optional<Clock::time_point> reported;
  };

  // Room for one more source: the table forgets the one whose bucket is
  // lowest, an empty one first.
  void make_room(Clock::time_point now);

  size_t max_sources_;
  std::unordered_map<std::string, Bucket> sources_;
};

// The source that wrong tokens are counted under: an IPv4 address, or an
// IPv6 address's /64 network, since one host commonly holds all of one.
std::string guess_source(const boost::asio::ip::address& address);
