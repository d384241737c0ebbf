#pragma once
// One health check of one backend: a TCP connect, then the bytes to send
// and the reply to expect, all within the check's time limit.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "backends/health_check.h"
#include "net/connect.h"

enum class CheckVerdict {
  kPassed,
  kFailed,
  // This host ran short of descriptors or memory: nothing is learnt of the
  // backend, and the check counts neither way.
  kUncounted,
};

struct CheckResult {
  CheckVerdict verdict;
  std::string reason;  // why it failed, in words: "connection refused"
};

// Checks `address` on `socket`, stopping at `deadline`. The caller bounds
// the check by closing the socket at the deadline; the result then says
// the backend did not answer in time.
boost::asio::awaitable<CheckResult> check_on(boost::asio::ip::tcp::socket& socket,
                                             const std::string& address, const HealthCheck& check,
                                             ConnectDeadline deadline);

// A whole check, with a socket of its own closed at its time limit.
boost::asio::awaitable<CheckResult> check_backend(const std::string& address,
                                                  const HealthCheck& check);
