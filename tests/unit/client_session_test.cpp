// The session's connect time limit, driven through a scripted engine whose
// connects are real loopback sockets: a connect that ended before its limit
// was looked at counts as it ended, however late the loop comes to it.
#include "proxy/client_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

namespace {

using namespace std::chrono_literals;

// Takes every operation and completes none: these tests end before a relay
// moves a byte.
class IdleIo : public RelayIo {
 public:
  void issue(TrafficDirection, const Operation&) override {}
  bool cancel(TrafficDirection) override { return false; }
  void give_back(const ReceiveBuffer&) override {}
  bool open_pipe(TrafficDirection) override { return false; }
  void close_pipe(TrafficDirection) override {}
  void half_close(TrafficDirection) override {}
};

// An engine that connects at once and reports an outcome only when the test
// says so, as a loop held up does.
class ScriptedSession : public ClientSession {
 public:
  ScriptedSession(UniqueFd client, Registry& registry, RelayIo& io, TimerWheel& timers,
                  const ProxySettings& settings)
      : ClientSession(std::move(client), registry, io, timers, settings) {}

  void report(int error) { connect_done(error); }
  bool relaying() const { return relay_.has_value(); }
  bool connected() {
    pollfd backend{backend_.get(), POLLOUT, 0};
    return ::poll(&backend, 1, 10000) == 1 && backend.revents == POLLOUT;
  }

  int stops = 0;

 private:
  void start_connect(const SocketAddress& address) override {
    ::connect(backend_.get(), address.data(), address.length);
  }
  bool stop_connect() override {
    ++stops;
    backend_.reset();
    return false;
  }
  boost::system::error_code await_client() override { return {}; }
  void post(std::function<void()>) override {}
  boost::system::error_code watch_client() override { return {}; }
  boost::system::error_code prepare_relay() override { return {}; }
  void close_client() override { client_.reset(); }
  void carry_on() override {}
};

// A loopback listener whose accept queue holds `room` connections; with
// none, every further SYN is dropped and a connect to it hangs.
class Listener {
 public:
  explicit Listener(bool room) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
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

UniqueFd some_client() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

struct Rig {
  explicit Rig(const Listener& backend) {
    registry.add(backend.address());
    settings.connect_timeout = 50ms;
  }

  Registry registry;
  IdleIo io;
  TimerWheel timers{TimerWheel::Clock::now()};
  ProxySettings settings;
};

TEST(ConnectLimit, AConnectThatEndedBeforeItsLimitWasLookedAtIsNotTimedOut) {
  const Listener backend(true);
  Rig rig(backend);
  ScriptedSession session(some_client(), rig.registry, rig.io, rig.timers, rig.settings);
  session.start();
  ASSERT_TRUE(session.connected());
  // The loop comes back long after the limit, before the outcome.
  rig.timers.advance(TimerWheel::Clock::now() + 1s);
  EXPECT_EQ(session.stops, 0);
  EXPECT_FALSE(session.over());
  session.report(0);
  EXPECT_TRUE(session.relaying());
  EXPECT_TRUE(rig.registry.lease_least_loaded()) << "the backend was marked failed";
}

TEST(ConnectLimit, AConnectStillUnansweredAtItsLimitFailsTheBackend) {
  const Listener backend(false);
  Rig rig(backend);
  ScriptedSession session(some_client(), rig.registry, rig.io, rig.timers, rig.settings);
  session.start();
  rig.timers.advance(TimerWheel::Clock::now() + 1s);
  EXPECT_EQ(session.stops, 1);
  EXPECT_TRUE(session.over());  // the only backend failed: the client is turned away
  EXPECT_FALSE(session.relaying());
  EXPECT_FALSE(rig.registry.lease_least_loaded());
}

}  // namespace
