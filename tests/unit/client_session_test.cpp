// The client session driven through a scripted engine, one event at a time:
// the lease it holds, failover from a backend that cannot be reached, the
// client's patience, what becomes of a connect whose client left, and the
// connect's time limit. Connects are real non-blocking loopback connects,
// but their outcome reaches the session only when the test says so, as it
// does from a loop that is held up.
#include "proxy/session/client_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// Takes every operation and completes none: a relay moves no byte here, and
// ends only when the test hands its directions their results.
class IdleIo : public RelayIo {
 public:
  void issue(TrafficDirection, const Operation&) override {}
  bool cancel(TrafficDirection) override { return false; }
  void give_back(const ReceiveBuffer&) override {}
  bool open_pipe(TrafficDirection) override { return false; }
  void close_pipe(TrafficDirection) override {}
  PumpRun splice(TrafficDirection) override { return {PumpStop::kSourceDry, 0, 0, 0}; }
  void half_close(TrafficDirection) override {}
};

// The session's hooks, each recorded or answered as the test scripts them.
class ScriptedSession : public ClientSession {
 public:
  using ClientSession::ClientSignal;

  // Whether a connect that is given up still reports its outcome (io_uring:
  // it is in the ring until cancelled) or simply ends (epoll: its socket is
  // closed).
  ScriptedSession(UniqueFd client, Registry& registry, RelayIo& io, TimerWheel& timers,
                  const ProxySettings& settings, bool stopped_connects_come_back = false)
      : ClientSession(std::move(client), registry, io, timers, settings),
        stopped_connects_come_back_(stopped_connects_come_back) {}

  // The outcome of the connect under way: 0 or an errno value.
  void report(int error) {
    ASSERT_TRUE(connecting) << "no connect under way";
    connecting = false;
    connect_done(error);
  }
  void client_does(ClientSignal signal) { client_signalled(signal); }

  // Both directions of the relay see their source's end of stream.
  void end_relay() {
    relay_->complete(kToBackend, OperationResult{0});
    relay_->complete(kToClient, OperationResult{0});
  }

  bool relaying() const { return relay_.has_value(); }
  const std::string& backend() const { return lease_.address(); }
  bool client_open() const { return static_cast<bool>(client_); }
  // The loopback connect under way has an outcome the session has not had.
  bool connected() {
    pollfd backend{backend_.get(), POLLOUT, 0};
    return ::poll(&backend, 1, 10000) == 1 && backend.revents == POLLOUT;
  }

  bool connecting = false;
  int connects = 0;
  int stops = 0;
  int watches = 0;
  error_code watch_error;
  error_code prepare_error;

 private:
  void start_connect(const SocketAddress& address) override {
    EXPECT_FALSE(connecting) << "a second connect while one is under way";
    connecting = true;
    ++connects;
    ::connect(backend_.get(), address.data(), address.length);
  }
  bool stop_connect() override {
    ++stops;
    if (!connecting) return false;
    if (stopped_connects_come_back_) return true;
    connecting = false;
    backend_.reset();
    return false;
  }
  error_code await_client() override { return {}; }
  void post(std::function<void()>) override { ADD_FAILURE() << "literal addresses are never looked up"; }
  error_code watch_client() override {
    ++watches;
    return watch_error;
  }
  error_code prepare_relay() override { return prepare_error; }
  void close_client() override { client_.reset(); }
  void resume() override {}
  // The test owns the session.
  bool let_go() override { return true; }
  void free_session() override {}

  bool stopped_connects_come_back_;
};

// A loopback listener whose accept queue holds `room` connections; with
// none, every further SYN is dropped and a connect to it hangs.
class Listener {
 public:
  explicit Listener(bool room = true) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket_.get(), room ? 16 : 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (!room) {
      filler_ = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
      EXPECT_EQ(::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd socket_;
  UniqueFd filler_;
  uint16_t port_ = 0;
};

// A client connection and the test's end of it.
struct Client {
  Client() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    session_end = UniqueFd(ends[0]);
    test_end = UniqueFd(ends[1]);
  }
  UniqueFd session_end;
  UniqueFd test_end;
};

// A registry of `count` reachable backends, and what a session runs on.
struct Rig {
  explicit Rig(size_t count = 1) : backends(count) {
    for (const Listener& backend : backends) registry.add(backend.address());
  }

  std::unique_ptr<ScriptedSession> session(bool stopped_connects_come_back = false) {
    return std::make_unique<ScriptedSession>(std::move(client.session_end), registry, io, timers, settings,
                                             stopped_connects_come_back);
  }

  BackendMetrics figures(const std::string& address) const {
    for (BackendMetrics& backend : registry.metrics_after("", backends.size())) {
      if (backend.address == address) return backend;
    }
    ADD_FAILURE() << "no backend " << address;
    return {};
  }
  int64_t open_on(const std::string& address) const { return figures(address).open_connections; }
  bool failed(const std::string& address) const { return figures(address).state == BackendState::kFailed; }
  std::string other_than(const std::string& address) const {
    return backends[0].address() == address ? backends[1].address() : backends[0].address();
  }

  // Runs the timers due once `after` has passed since the rig was made.
  void wait(std::chrono::milliseconds after) { timers.advance(start + after); }

  std::vector<Listener> backends;
  Registry registry;
  IdleIo io;
  TimerWheel::Clock::time_point start = TimerWheel::Clock::now();
  TimerWheel timers{start};
  ProxySettings settings;
  Client client;
};

int64_t refused(ProxyCounter counter) { return proxy_counters().sum(counter); }

// The lease.

TEST(SessionLease, CountsOneConnectionOnItsBackendFromTheChoiceUntilTheSessionGoes) {
  Rig rig;
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->start();
  const std::string backend = session->backend();
  EXPECT_EQ(rig.open_on(backend), 1);
  session->report(0);
  ASSERT_TRUE(session->relaying());
  EXPECT_EQ(rig.open_on(backend), 1);
  session->end_relay();
  EXPECT_TRUE(session->over());
  // The engine frees the session once nothing of it is under way, and the
  // count goes back with it.
  EXPECT_EQ(rig.open_on(backend), 1);
  session.reset();
  EXPECT_EQ(rig.open_on(backend), 0);
}

TEST(SessionLease, WithNoBackendOnlineTheClientIsClosedAndNothingIsCounted) {
  Rig rig(0);
  const int64_t before = refused(kRefusedNoBackend);
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->start();
  EXPECT_TRUE(session->over());
  EXPECT_FALSE(session->client_open());
  EXPECT_EQ(session->connects, 0);
  EXPECT_EQ(refused(kRefusedNoBackend), before + 1);
}

// Failover.

struct ConnectOutcome {
  const char* name;
  int error;
  bool relayed;
  bool blamed;  // the backend is marked failed and the next one tried
};

class SessionConnectOutcome : public testing::TestWithParam<ConnectOutcome> {};

TEST_P(SessionConnectOutcome, DecidesBetweenRelayFailoverAndRefusal) {
  const ConnectOutcome& outcome = GetParam();
  Rig rig(2);
  const int64_t shortages = refused(kRefusedLocalShortage);
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->start();
  const std::string first = session->backend();
  session->report(outcome.error);
  EXPECT_EQ(rig.failed(first), outcome.blamed);
  EXPECT_EQ(rig.figures(first).connect_failures, outcome.blamed ? 1 : 0);
  EXPECT_EQ(rig.open_on(first), outcome.relayed ? 1 : 0);
  if (outcome.relayed) {
    EXPECT_TRUE(session->relaying());
  } else if (outcome.blamed) {
    // The client waits on, for the next backend.
    EXPECT_EQ(session->backend(), rig.other_than(first));
    EXPECT_EQ(rig.open_on(session->backend()), 1);
    EXPECT_TRUE(session->client_open());
    session->report(0);
    EXPECT_TRUE(session->relaying());
  } else {
    // This host ran out of something: the client is turned away, and no
    // backend is blamed for it.
    EXPECT_TRUE(session->over());
    EXPECT_FALSE(session->client_open());
    EXPECT_EQ(session->connects, 1);
    EXPECT_EQ(refused(kRefusedLocalShortage), shortages + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionConnectOutcome,
    testing::Values(ConnectOutcome{"Connected", 0, true, false},
                    // It connected and was reset before the outcome was taken
                    // up: what it sent is still there to relay.
                    ConnectOutcome{"ConnectedThenReset", ECONNRESET, true, false},
                    ConnectOutcome{"Refused", ECONNREFUSED, false, true},
                    ConnectOutcome{"TimedOut", ETIMEDOUT, false, true},
                    ConnectOutcome{"Unreachable", EHOSTUNREACH, false, true},
                    ConnectOutcome{"OutOfDescriptors", EMFILE, false, false},
                    ConnectOutcome{"OutOfBuffers", ENOBUFS, false, false}),
    kCaseName);

TEST(SessionFailover, OnceEveryBackendHasFailedTheClientIsTurnedAway) {
  Rig rig(2);
  const int64_t before = refused(kRefusedNoBackend);
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->start();
  const std::string first = session->backend();
  session->report(ECONNREFUSED);
  session->report(ECONNREFUSED);
  EXPECT_TRUE(session->over());
  EXPECT_FALSE(session->client_open());
  EXPECT_EQ(session->connects, 2);
  EXPECT_TRUE(rig.failed(first));
  EXPECT_TRUE(rig.failed(rig.other_than(first)));
  EXPECT_EQ(rig.open_on(first) + rig.open_on(rig.other_than(first)), 0);
  EXPECT_EQ(refused(kRefusedNoBackend), before + 1);
}

TEST(SessionFailover, AnEngineShortOfRoomForTheRelayTurnsTheClientAwayUnblamed) {
  Rig rig;
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->prepare_error = error_code(EMFILE, boost::system::system_category());
  session->start();
  const std::string backend = session->backend();
  session->report(0);
  EXPECT_TRUE(session->over());
  EXPECT_FALSE(session->relaying());
  EXPECT_FALSE(session->client_open());
  EXPECT_FALSE(rig.failed(backend));
  EXPECT_EQ(rig.open_on(backend), 0);
}

// The client's patience.

TEST(SessionPatience, TheClientIsWatchedOnlyOnceItsPatienceCounts) {
  Rig rig;
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->start();
  rig.wait(kClientPatience - TimerWheel::kTick);
  EXPECT_EQ(session->watches, 0);
  rig.wait(kClientPatience + TimerWheel::kTick);
  EXPECT_EQ(session->watches, 1);
  rig.wait(10 * kClientPatience);
  EXPECT_EQ(session->watches, 1);
  session->report(0);
  EXPECT_TRUE(session->relaying());
}

TEST(SessionPatience, AClientThatCannotBeWatchedCannotBeRelayed) {
  Rig rig;
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->watch_error = error_code(ENOSPC, boost::system::system_category());
  session->start();
  const std::string backend = session->backend();
  rig.wait(2 * kClientPatience);
  EXPECT_TRUE(session->over());
  EXPECT_FALSE(session->client_open());
  EXPECT_FALSE(rig.failed(backend));
  EXPECT_EQ(rig.open_on(backend), 0);
}

struct ClientMove {
  const char* name;
  ScriptedSession::ClientSignal signal;
  bool sent_first;  // bytes wait in its connection
  bool waits_on;    // it is still relayed once its backend answers
};

class SessionClientMove : public testing::TestWithParam<ClientMove> {};

// A client that resets, or ends its stream before sending a byte, has given
// up; one that sent bytes and then ended its stream is relayed, as any
// half-close is.
TEST_P(SessionClientMove, DecidesWhetherTheClientHasGivenUp) {
  const ClientMove& move = GetParam();
  Rig rig;
  UniqueFd test_end = std::move(rig.client.test_end);
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->start();
  const std::string backend = session->backend();
  rig.wait(2 * kClientPatience);
  if (move.sent_first) {
    EXPECT_EQ(::send(test_end.get(), "hi", 2, 0), 2);
  }
  ::shutdown(test_end.get(), SHUT_WR);
  session->client_does(move.signal);
  EXPECT_EQ(session->client_open(), move.waits_on);
  session->report(0);
  EXPECT_EQ(session->relaying(), move.waits_on);
  EXPECT_EQ(session->over(), !move.waits_on);
  EXPECT_FALSE(rig.failed(backend));
  EXPECT_EQ(rig.open_on(backend), move.waits_on ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionClientMove,
    testing::Values(ClientMove{"Reset", ScriptedSession::ClientSignal::kReset, false, false},
                    ClientMove{"ResetAfterSending", ScriptedSession::ClientSignal::kReset, true, false},
                    ClientMove{"EndedWithoutSending", ScriptedSession::ClientSignal::kEndOfStream, false, false},
                    ClientMove{"EndedAfterSending", ScriptedSession::ClientSignal::kEndOfStream, true, true}),
    kCaseName);

// Orphaned connects.

TEST(SessionOrphan, AConnectWhoseClientLeftStillFailsAnUnreachableBackend) {
  Rig rig(2);
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->start();
  const std::string first = session->backend();
  rig.wait(2 * kClientPatience);
  session->client_does(ScriptedSession::ClientSignal::kReset);
  EXPECT_FALSE(session->client_open());
  EXPECT_EQ(session->stops, 0);
  EXPECT_FALSE(session->over());
  // Least-connections still counts it while it hangs.
  EXPECT_EQ(rig.open_on(first), 1);
  session->report(ECONNREFUSED);
  EXPECT_TRUE(rig.failed(first));
  // Nobody waits for the next backend.
  EXPECT_TRUE(session->over());
  EXPECT_EQ(session->connects, 1);
  EXPECT_EQ(rig.open_on(first) + rig.open_on(rig.other_than(first)), 0);
}

TEST(SessionOrphan, AConnectWhoseClientLeftEndsWithoutARelayWhenItSucceeds) {
  Rig rig;
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->start();
  const std::string backend = session->backend();
  rig.wait(2 * kClientPatience);
  session->client_does(ScriptedSession::ClientSignal::kReset);
  session->report(0);
  EXPECT_TRUE(session->over());
  EXPECT_FALSE(session->relaying());
  EXPECT_FALSE(rig.failed(backend));
  EXPECT_EQ(rig.open_on(backend), 0);
}

// Every place for an orphan, held for as long as it lives.
class AllOrphanPlaces {
 public:
  AllOrphanPlaces() {
    while (std::optional<OrphanedConnect> place = OrphanedConnect::take()) held_.push_back(std::move(*place));
  }

 private:
  std::vector<OrphanedConnect> held_;
};

class SessionOrphanBound : public testing::TestWithParam<bool> {};

// Beyond the bound a connect whose client left is given up, and nothing it
// did or will do blames the backend.
TEST_P(SessionOrphanBound, BeyondTheBoundTheConnectIsGivenUpUnblamed) {
  const bool stopped_connects_come_back = GetParam();
  Rig rig;
  const AllOrphanPlaces taken;
  std::unique_ptr<ScriptedSession> session = rig.session(stopped_connects_come_back);
  session->start();
  const std::string backend = session->backend();
  rig.wait(2 * kClientPatience);
  session->client_does(ScriptedSession::ClientSignal::kReset);
  EXPECT_EQ(session->stops, 1);
  if (stopped_connects_come_back) {
    EXPECT_FALSE(session->over());
    session->report(ECANCELED);
  }
  EXPECT_TRUE(session->over());
  EXPECT_FALSE(rig.failed(backend));
  EXPECT_EQ(rig.open_on(backend), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionOrphanBound, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "StoppedConnectComesBack" : "StoppedConnectEnds";
                         });

// The connect's time limit.

TEST(ConnectLimit, AConnectThatEndedBeforeItsLimitWasLookedAtIsNotTimedOut) {
  Rig rig;
  rig.settings.connect_timeout = 50ms;
  std::unique_ptr<ScriptedSession> session = rig.session();
  session->start();
  ASSERT_TRUE(session->connected());
  // The loop comes back long after the limit, before the outcome.
  rig.wait(1s);
  EXPECT_EQ(session->stops, 0);
  EXPECT_FALSE(session->over());
  session->report(0);
  EXPECT_TRUE(session->relaying());
  EXPECT_FALSE(rig.failed(session->backend()));
}

class ConnectLimitOnEngine : public testing::TestWithParam<bool> {};

TEST_P(ConnectLimitOnEngine, AConnectStillUnansweredAtItsLimitFailsTheBackend) {
  const bool stopped_connects_come_back = GetParam();
  const Listener backend(false);
  Rig rig(0);
  rig.registry.add(backend.address());
  rig.settings.connect_timeout = 50ms;
  std::unique_ptr<ScriptedSession> session = rig.session(stopped_connects_come_back);
  session->start();
  rig.wait(1s);
  EXPECT_EQ(session->stops, 1);
  // A connect still in the ring comes back cancelled, and counts as timed out.
  if (stopped_connects_come_back) session->report(ECANCELED);
  EXPECT_TRUE(session->over());  // the only backend failed: the client is turned away
  EXPECT_FALSE(session->relaying());
  EXPECT_FALSE(session->client_open());
  EXPECT_FALSE(rig.registry.lease_least_loaded());
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectLimitOnEngine, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "StoppedConnectComesBack" : "StoppedConnectEnds";
                         });

}  // namespace
