/*
 * Checks the doubling and reset of the accept backoff, which error codes count as local shortages,
 * and how durations are written.
 */
#include "net/accept_backoff.h"
#include "net/resource_exhaustion.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/error.hpp>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(AcceptBackoff, DoublesFromFiveUpToOneSecondAndResets) {
  AcceptBackoff backoff;
  std::vector<milliseconds> delays;
  // Eleven calls run past the cap: 640 ms doubles to 1280 ms, is clamped to 1000 ms, and stays
  // there.
  for (int i = 0; i < 11; ++i) delays.push_back(backoff.next());
  EXPECT_EQ(delays, (std::vector<milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms,
                                                1000ms, 1000ms, 1000ms}));
  backoff.reset();
  // After a reset the sequence starts again from 5 ms.
  EXPECT_EQ(backoff.next(), 5ms);
  EXPECT_EQ(backoff.next(), 10ms);
}

TEST(AcceptBackoff, PausesOnlyAfterShortagesAndKeepsDoubling) {
  const auto sys = [](int code) { return boost::system::error_code(code, boost::system::system_category()); };
  AcceptBackoff backoff;
  EXPECT_EQ(backoff.after_error(sys(EMFILE)), 5ms);
  // A peer-side error gets no pause, yet the next shortage goes on at 10 ms, so such an error does
  // not reset the doubling.
  EXPECT_EQ(backoff.after_error(sys(ECONNABORTED)), std::nullopt);
  EXPECT_EQ(backoff.after_error(sys(ENFILE)), 10ms);
}

TEST(AcceptBackoff, ResourceExhaustionIsOnlyOfThisHost) {
  const auto sys = [](int code) { return boost::system::error_code(code, boost::system::system_category()); };
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EADDRNOTAVAIL}) {
    EXPECT_TRUE(is_resource_exhaustion(sys(code))) << code;
  }
  for (int code : {0, ECONNREFUSED, ECONNRESET, ETIMEDOUT, ENETUNREACH, EINTR}) {
    EXPECT_FALSE(is_resource_exhaustion(sys(code))) << code;
  }
  // Only system-category codes are considered, so asio's own errors never count as shortages.
  EXPECT_FALSE(is_resource_exhaustion(boost::asio::error::eof));
  EXPECT_FALSE(is_resource_exhaustion(boost::asio::error::host_not_found));
}

TEST(DurationText, ReadsAsOperatorsWriteIt) {
  const std::vector<std::pair<milliseconds, std::string>> cases = {
      {0ms, "0ms"}, {5ms, "5ms"}, {640ms, "640ms"}, {1000ms, "1s"}, {1500ms, "1500ms"}, {2000ms, "2s"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_text(duration), text);
}

}  // namespace
