/*
 * Checks read_environment and parse_duration, feeding variables through a lookup function rather
 * than the process environment. The cases cover defaults when variables are unset or empty, every
 * control taking its value, and refusals. A refusal comes back as no environment plus one error
 * line that names the variable, quotes the value and says what is accepted. The health-check and
 * connection-cap cases show how related variables depend on one another and which defaults fill
 * in.
 */
#include "main/environment.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "case_name.h"

namespace {

using namespace std::chrono_literals;

// Wraps a map as the lookup that read_environment takes. A name missing from the map gives
// nullptr, which stands for an unset variable. The c_str pointers stay valid while the caller's
// map lives, which covers the whole call.
EnvironmentReading read(const std::map<std::string, std::string>& variables) {
  return read_environment([&variables](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  });
}

// A duration is a whole number followed by exactly one of ms, s, m or h. Sign, blanks, fraction,
// capital unit and compounds are all refused. Zero is refused too, and so are values too large to
// hold, as the last two bad entries show.
TEST(ParseDuration, TakesAWholeNumberAndItsUnit) {
  EXPECT_EQ(parse_duration("250ms"), 250ms);
  EXPECT_EQ(parse_duration("5s"), 5s);
  EXPECT_EQ(parse_duration("2m"), 2min);
  EXPECT_EQ(parse_duration("1h"), 1h);
  for (std::string_view bad : {"", "5", "s", "0s", "-1s", "+5s", " 5s", "5s ", "5 s", "1.5s", "5S",
                               "5sec", "1m30s", "99999999999999999999s", "4000000000h"}) {
    EXPECT_FALSE(parse_duration(bad)) << bad;
  }
}

// Runs once with an empty map and once with each variable set to "". Both runs give the same
// result, so an empty value counts as unset.
TEST(ReadEnvironment, LeavesEveryControlOffWhenUnsetOrEmpty) {
  for (const auto& variables : {std::map<std::string, std::string>{},
                                {{"MELZO_CONNECT_TIMEOUT", ""}, {"MELZO_IDLE_TIMEOUT", ""},
                                 {"MELZO_DRAIN_TIMEOUT", ""}, {"MELZO_PROXY_PROTOCOL", ""},
                                 {"MELZO_IO", ""}, {"MELZO_UPGRADE", ""}, {"MELZO_ACCEPT_PROXY", ""}}}) {
    const EnvironmentReading reading = read(variables);
    // ASSERT stops the case when reading failed and prints the error line.
    ASSERT_TRUE(reading.environment) << reading.error;
    const Environment& e = *reading.environment;
    EXPECT_EQ(e.token, "");
    EXPECT_EQ(e.io, IoRequest::kAny);
    EXPECT_FALSE(e.proxy.connect_timeout);
    EXPECT_FALSE(e.proxy.idle_timeout);
    EXPECT_FALSE(e.drain_timeout);
    EXPECT_EQ(e.proxy.proxy_protocol, ProxyProtocol::kNone);
    EXPECT_FALSE(e.proxy.accept_proxy);
    EXPECT_FALSE(e.upgrade);
  }
}

// Sets every control at once, which also shows that none of them blocks another.
TEST(ReadEnvironment, TakesEveryControlAsSet) {
  const EnvironmentReading reading = read({{"MELZO_TOKEN", "s3cret"},
                                           {"MELZO_IO", "epoll"},
                                           {"MELZO_CONNECT_TIMEOUT", "250ms"},
                                           {"MELZO_IDLE_TIMEOUT", "10m"},
                                           {"MELZO_DRAIN_TIMEOUT", "30s"},
                                           {"MELZO_PROXY_PROTOCOL", "v2"},
                                           {"MELZO_ACCESS_LOG", "stderr"},
                                           {"MELZO_ACCEPT_PROXY", "any"},
                                           {"MELZO_UPGRADE", "on"}});
  ASSERT_TRUE(reading.environment) << reading.error;
  const Environment& e = *reading.environment;
  EXPECT_EQ(e.token, "s3cret");
  EXPECT_EQ(e.io, IoRequest::kEpoll);
  EXPECT_EQ(e.proxy.connect_timeout, 250ms);
  EXPECT_EQ(e.proxy.idle_timeout, 10min);
  EXPECT_EQ(e.drain_timeout, 30s);
  EXPECT_EQ(e.proxy.proxy_protocol, ProxyProtocol::kV2);
  EXPECT_EQ(e.proxy.access_log, AccessLog::kStderr);
  EXPECT_EQ(e.proxy.accept_proxy, HeaderVersions::kAny);
  EXPECT_TRUE(e.upgrade);
}

// One refused value: a case name, the variable, the value it is set to, and the exact error line
// expected.
struct BadValue {
  std::string name;
  std::string variable;
  std::string value;
  std::string error;
};

class ReadEnvironmentRefuses : public testing::TestWithParam<BadValue> {};

// Only the one bad variable is set, so the error can come from it alone.
TEST_P(ReadEnvironmentRefuses, ABadValueWithALineNamingIt) {
  const EnvironmentReading reading = read({{GetParam().variable, GetParam().value}});
  EXPECT_FALSE(reading.environment);
  EXPECT_EQ(reading.error, GetParam().error);
}

// Values are matched exactly and case-sensitively, so "V1" and "ON" are refused. A newline in a
// value is shown escaped inside the quotes. MAXCONN must be unsigned and above zero, QUEUE_MAX may
// be zero but must be a number, and QUEUE_TIMEOUT needs a unit.
INSTANTIATE_TEST_SUITE_P(
    Environment, ReadEnvironmentRefuses,
    testing::Values(
        BadValue{"io", "MELZO_IO", "kqueue", "invalid value \"kqueue\" for MELZO_IO: io_uring or epoll"},
        BadValue{"connect", "MELZO_CONNECT_TIMEOUT", "5x",
                 "invalid value \"5x\" for MELZO_CONNECT_TIMEOUT: a duration such as 5s or 250ms"},
        BadValue{"idle", "MELZO_IDLE_TIMEOUT", "0s",
                 "invalid value \"0s\" for MELZO_IDLE_TIMEOUT: a duration such as 5s or 250ms"},
        BadValue{"drain", "MELZO_DRAIN_TIMEOUT", "soon",
                 "invalid value \"soon\" for MELZO_DRAIN_TIMEOUT: a duration such as 5s or 250ms"},
        BadValue{"proxy_protocol", "MELZO_PROXY_PROTOCOL", "V1",
                 "invalid value \"V1\" for MELZO_PROXY_PROTOCOL: v1 or v2"},
        BadValue{"quoted", "MELZO_PROXY_PROTOCOL", "v1\n",
                 "invalid value \"v1\\n\" for MELZO_PROXY_PROTOCOL: v1 or v2"},
        BadValue{"access_log", "MELZO_ACCESS_LOG", "/var/log/melzo",
                 "invalid value \"/var/log/melzo\" for MELZO_ACCESS_LOG: stdout or stderr"},
        BadValue{"accept_proxy", "MELZO_ACCEPT_PROXY", "v3",
                 "invalid value \"v3\" for MELZO_ACCEPT_PROXY: v1, v2 or any"},
        BadValue{"upgrade", "MELZO_UPGRADE", "yes", "invalid value \"yes\" for MELZO_UPGRADE: on"},
        BadValue{"upgrade_upper", "MELZO_UPGRADE", "ON", "invalid value \"ON\" for MELZO_UPGRADE: on"},
        BadValue{"max_connections_zero", "MELZO_BACKEND_MAXCONN", "0",
                 "invalid value \"0\" for MELZO_BACKEND_MAXCONN: a whole number above zero"},
        BadValue{"max_connections_signed", "MELZO_BACKEND_MAXCONN", "+5",
                 "invalid value \"+5\" for MELZO_BACKEND_MAXCONN: a whole number above zero"},
        BadValue{"queue_max_negative", "MELZO_QUEUE_MAX", "-1",
                 "invalid value \"-1\" for MELZO_QUEUE_MAX: a whole number, 0 or more"},
        BadValue{"queue_max_words", "MELZO_QUEUE_MAX", "many",
                 "invalid value \"many\" for MELZO_QUEUE_MAX: a whole number, 0 or more"},
        BadValue{"queue_timeout", "MELZO_QUEUE_TIMEOUT", "5",
                 "invalid value \"5\" for MELZO_QUEUE_TIMEOUT: a duration such as 5s or 250ms"}),
    kCaseName);

// The cap is off unless set; the queue's time follows the connect limit
// unless it has its own.
TEST(ReadEnvironment, ConnectionCapAndQueueDefaults) {
  // One row: the variables set, the cap expected (or none), and the queue timeout expected.
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<ConnectionCap> cap;
    std::chrono::milliseconds queue_timeout;
  };
  // Setting QUEUE_MAX alone leaves the cap off. MAXCONN 100 gives a queue max of 1024 by default.
  // The queue timeout is 5s when no timeout is set, follows a connect timeout of 750ms, and takes
  // its own value (1m) when that is set.
  for (const Case& c : {
           Case{{}, std::nullopt, 5s},
           Case{{{"MELZO_QUEUE_MAX", "7"}}, std::nullopt, 5s},
           Case{{{"MELZO_BACKEND_MAXCONN", "100"}}, ConnectionCap{100, 1024}, 5s},
           Case{{{"MELZO_BACKEND_MAXCONN", "2"}, {"MELZO_QUEUE_MAX", "0"}, {"MELZO_CONNECT_TIMEOUT", "750ms"}},
                ConnectionCap{2, 0}, 750ms},
           Case{{{"MELZO_BACKEND_MAXCONN", "2"}, {"MELZO_CONNECT_TIMEOUT", "750ms"}, {"MELZO_QUEUE_TIMEOUT", "1m"}},
                ConnectionCap{2, 1024}, 1min},
       }) {
    const EnvironmentReading reading = read(c.variables);
    ASSERT_TRUE(reading.environment) << reading.error;
    const Environment& e = *reading.environment;
    // Presence is compared first, and the fields only when both sides hold a cap.
    EXPECT_EQ(e.connection_cap.has_value(), c.cap.has_value());
    if (e.connection_cap && c.cap) {
      EXPECT_EQ(e.connection_cap->per_backend, c.cap->per_backend);
      EXPECT_EQ(e.connection_cap->queue_max, c.cap->queue_max);
    }
    EXPECT_EQ(e.proxy.queue_timeout, c.queue_timeout);
  }
}

// An empty interval counts as unset, so health checks stay off.
TEST(ReadEnvironment, LeavesHealthChecksOffUnlessAnIntervalIsSet) {
  EXPECT_FALSE(read({}).environment->health);
  EXPECT_FALSE(read({{"MELZO_HEALTH_CHECK", ""}}).environment->health);
}

// Defaults are a 1s timeout, empty send and expect, fall 3 and rise 2. The 1ms interval shows the
// timeout ends up no longer than the interval when the interval is shorter than the default.
TEST(ReadEnvironment, TakesAHealthCheckWithItsDefaults) {
  const EnvironmentReading reading = read({{"MELZO_HEALTH_CHECK", "2s"}});
  ASSERT_TRUE(reading.environment && reading.environment->health) << reading.error;
  const HealthCheck& check = *reading.environment->health;
  EXPECT_EQ(check.interval, 2s);
  EXPECT_EQ(check.timeout, 1s);
  EXPECT_EQ(check.send, "");
  EXPECT_EQ(check.expect, "");
  EXPECT_EQ(check.fall, 3);
  EXPECT_EQ(check.rise, 2);
  EXPECT_EQ(read({{"MELZO_HEALTH_CHECK", "1ms"}}).environment->health->timeout, 1ms);
}

// The send value is unescaped, so its backslash pairs become CR LF, while "+PONG" has no escapes.
// Fall 1 and rise 100 sit on the two ends of the allowed range.
TEST(ReadEnvironment, TakesAHealthCheckAsSet) {
  const EnvironmentReading reading = read({{"MELZO_HEALTH_CHECK", "5s"},
                                           {"MELZO_HEALTH_TIMEOUT", "5s"},
                                           {"MELZO_HEALTH_SEND", "PING\\r\\n"},
                                           {"MELZO_HEALTH_EXPECT", "+PONG"},
                                           {"MELZO_HEALTH_FALL", "1"},
                                           {"MELZO_HEALTH_RISE", "100"}});
  ASSERT_TRUE(reading.environment && reading.environment->health) << reading.error;
  const HealthCheck& check = *reading.environment->health;
  EXPECT_EQ(check.timeout, 5s);
  EXPECT_EQ(check.send, "PING\r\n");
  EXPECT_EQ(check.expect, "+PONG");
  EXPECT_EQ(check.fall, 1);
  EXPECT_EQ(check.rise, 100);
}

// Holds a whole map, because a health value can be refused for what the other health variables
// hold.
struct BadHealth {
  std::string name;
  std::map<std::string, std::string> variables;
  std::string error;
};

class ReadEnvironmentRefusesHealth : public testing::TestWithParam<BadHealth> {};

// A refusal gives no environment at all, not one with health left off.
TEST_P(ReadEnvironmentRefusesHealth, ABadValueWithALineNamingIt) {
  const EnvironmentReading reading = read(GetParam().variables);
  EXPECT_FALSE(reading.environment);
  EXPECT_EQ(reading.error, GetParam().error);
}

// The timeout must be above zero and no longer than the interval, so 1001ms against 1s is refused.
// A bad escape is refused, with the value's backslash doubled in the message. Fall and rise must
// be 1 to 100. Any other health variable set without the interval is refused.
INSTANTIATE_TEST_SUITE_P(
    Environment, ReadEnvironmentRefusesHealth,
    testing::Values(
        BadHealth{"interval", {{"MELZO_HEALTH_CHECK", "often"}},
                  "invalid value \"often\" for MELZO_HEALTH_CHECK: a duration such as 5s or 250ms"},
        BadHealth{"timeout", {{"MELZO_HEALTH_CHECK", "1s"}, {"MELZO_HEALTH_TIMEOUT", "0ms"}},
                  "invalid value \"0ms\" for MELZO_HEALTH_TIMEOUT: a duration no longer than "
                  "MELZO_HEALTH_CHECK"},
        BadHealth{"timeout_past_interval", {{"MELZO_HEALTH_CHECK", "1s"}, {"MELZO_HEALTH_TIMEOUT", "1001ms"}},
                  "invalid value \"1001ms\" for MELZO_HEALTH_TIMEOUT: a duration no longer than "
                  "MELZO_HEALTH_CHECK"},
        BadHealth{"send_escape", {{"MELZO_HEALTH_CHECK", "1s"}, {"MELZO_HEALTH_SEND", "PING\\q"}},
                  "invalid value \"PING\\\\q\" for MELZO_HEALTH_SEND: bytes, with the escapes "
                  "\\r \\n \\t \\0 \\\\ \\xHH"},
        BadHealth{"expect_hex", {{"MELZO_HEALTH_CHECK", "1s"}, {"MELZO_HEALTH_EXPECT", "\\x4"}},
                  "invalid value \"\\\\x4\" for MELZO_HEALTH_EXPECT: bytes, with the escapes "
                  "\\r \\n \\t \\0 \\\\ \\xHH"},
        BadHealth{"fall", {{"MELZO_HEALTH_CHECK", "1s"}, {"MELZO_HEALTH_FALL", "0"}},
                  "invalid value \"0\" for MELZO_HEALTH_FALL: a whole number from 1 to 100"},
        BadHealth{"rise", {{"MELZO_HEALTH_CHECK", "1s"}, {"MELZO_HEALTH_RISE", "2x"}},
                  "invalid value \"2x\" for MELZO_HEALTH_RISE: a whole number from 1 to 100"},
        BadHealth{"without_interval", {{"MELZO_HEALTH_SEND", "PING"}},
                  "invalid value \"PING\" for MELZO_HEALTH_SEND: set MELZO_HEALTH_CHECK too"}),
    kCaseName);

}  // namespace
