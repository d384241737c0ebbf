#include "main/environment.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "case_name.h"

namespace {

using namespace std::chrono_literals;

EnvironmentReading read(const std::map<std::string, std::string>& variables) {
  return read_environment([&variables](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  });
}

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

TEST(ReadEnvironment, LeavesEveryControlOffWhenUnsetOrEmpty) {
  for (const auto& variables : {std::map<std::string, std::string>{},
                                {{"MELZO_CONNECT_TIMEOUT", ""}, {"MELZO_IDLE_TIMEOUT", ""},
                                 {"MELZO_DRAIN_TIMEOUT", ""}, {"MELZO_PROXY_PROTOCOL", ""},
                                 {"MELZO_IO", ""}, {"MELZO_UPGRADE", ""}, {"MELZO_ACCEPT_PROXY", ""}}}) {
    const EnvironmentReading reading = read(variables);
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

struct BadValue {
  std::string name;
  std::string variable;
  std::string value;
  std::string error;
};

class ReadEnvironmentRefuses : public testing::TestWithParam<BadValue> {};

TEST_P(ReadEnvironmentRefuses, ABadValueWithALineNamingIt) {
  const EnvironmentReading reading = read({{GetParam().variable, GetParam().value}});
  EXPECT_FALSE(reading.environment);
  EXPECT_EQ(reading.error, GetParam().error);
}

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
  struct Case {
    std::map<std::string, std::string> variables;
    std::optional<ConnectionCap> cap;
    std::chrono::milliseconds queue_timeout;
  };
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
    EXPECT_EQ(e.connection_cap.has_value(), c.cap.has_value());
    if (e.connection_cap && c.cap) {
      EXPECT_EQ(e.connection_cap->per_backend, c.cap->per_backend);
      EXPECT_EQ(e.connection_cap->queue_max, c.cap->queue_max);
    }
    EXPECT_EQ(e.proxy.queue_timeout, c.queue_timeout);
  }
}

}  // namespace
