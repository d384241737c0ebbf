// The relay's direction logic driven through a scripted engine, one result
// at a time: the paths a black box can hardly reach (a send that comes back
// short, a reset while bytes are held, no receive buffer free, a stop that
// races a completion, a pipe left holding bytes) are each a few lines here.
#include "proxy/relay/relay.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "proxy/loop/receive_buffer_size.h"
#include "proxy/relay/relay_tuning.h"

namespace {

using Kind = Operation::Kind;

// An engine whose operations complete only when the test says so.
class ScriptedIo : public RelayIo {
 public:
  // Whether a stopped operation still comes back (io_uring: it is in the
  // ring) or is simply dropped (epoll: it only waited for an edge).
  explicit ScriptedIo(bool stopped_operations_come_back = true)
      : stopped_operations_come_back_(stopped_operations_come_back) {}

  void issue(TrafficDirection way, const Operation& operation) override {
    EXPECT_FALSE(under_way[way]) << "a second operation while one is under way";
    under_way[way] = operation;
  }

  bool cancel(TrafficDirection way) override {
    ++cancels[way];
    if (!under_way[way]) return false;
    if (stopped_operations_come_back_) return true;
    under_way[way].reset();
    return false;
  }

  void give_back(const ReceiveBuffer& buffer) override {
    EXPECT_EQ(lent.erase(buffer.id), 1u) << "buffer " << buffer.id << " given back but not lent";
  }

  bool open_pipe(TrafficDirection way) override {
    ++pipes_asked[way];
    if (!pipes_available) return false;
    EXPECT_FALSE(pipe_open[way]);
    pipe_open[way] = true;
    return true;
  }

  void close_pipe(TrafficDirection way) override {
    EXPECT_TRUE(pipe_open[way]);
    pipe_open[way] = false;
  }

  void half_close(TrafficDirection way) override { half_closed.push_back(way); }

  PumpRun splice(TrafficDirection way) override {
    EXPECT_TRUE(pipe_open[way]) << "a splice without a pipe";
    ++splices_run[way];
    if (splices[way].empty()) {
      ADD_FAILURE() << "a splice the script did not expect";
      return {PumpStop::kSourceFailed, 0, 0, EIO};
    }
    const PumpRun run = splices[way].front();
    splices[way].pop_front();
    return run;
  }

  // A buffer holding `bytes`, lent to the direction that receives it.
  ReceiveBuffer lend(std::string bytes) {
    const uint16_t id = next_id_++;
    std::string& storage = lent[id] = std::move(bytes);
    return {storage.data(), id};
  }

  std::array<std::optional<Operation>, 2> under_way;
  std::array<int, 2> cancels{};
  std::map<uint16_t, std::string> lent;
  std::array<int, 2> pipes_asked{};
  std::array<bool, 2> pipe_open{};
  bool pipes_available = true;
  std::vector<TrafficDirection> half_closed;
  std::array<std::deque<PumpRun>, 2> splices;  // the answers of the splices to come
  std::array<int, 2> splices_run{};

 private:
  bool stopped_operations_come_back_;
  uint16_t next_id_ = 1;
};

// A started relay and the moves of a script against it.
class RelayScript {
 public:
  explicit RelayScript(bool stopped_operations_come_back = true, const TimerWheel* clock = nullptr)
      : io_(stopped_operations_come_back), relay_(io_, traffic_, clock) {
    relay_.start();
  }

  // The operation `way` has under way, which must be of `kind`.
  Operation expect(TrafficDirection way, Kind kind) {
    EXPECT_TRUE(io_.under_way[way]) << "nothing under way";
    if (!io_.under_way[way]) return {};
    EXPECT_EQ(static_cast<int>(io_.under_way[way]->kind), static_cast<int>(kind));
    return *io_.under_way[way];
  }

  void complete(TrafficDirection way, OperationResult result) {
    io_.under_way[way].reset();
    relay_.complete(way, result);
  }

  void receive(TrafficDirection way, std::string bytes) {
    expect(way, Kind::kReceive);
    const int length = static_cast<int>(bytes.size());
    OperationResult result{length};
    result.buffer = io_.lend(std::move(bytes));
    result.has_buffer = true;
    complete(way, result);
  }

  void result(TrafficDirection way, int value) { complete(way, OperationResult{value}); }

  // What the next splice of `way` finds.
  void will_splice(TrafficDirection way, PumpStop stop, size_t moved, int error = 0, size_t passed_on = 0) {
    io_.splices[way].push_back({stop, moved, passed_on, error});
  }

  // Full buffers until the stream turns bulk and asks for a pipe.
  void turn_bulk(TrafficDirection way) {
    for (unsigned i = 0; i < kBulkAfter; ++i) {
      receive(way, std::string(kReceiveBufferSize, 'b'));
      result(way, static_cast<int>(kReceiveBufferSize));
    }
  }

  int64_t counted(TrafficDirection way) const { return traffic_.sum(way); }

  // Lets a stopped operation of `way` come back, as the engine's would.
  void finish_stopped(TrafficDirection way) {
    if (io_.under_way[way]) result(way, -ECANCELED);
  }

  ScriptedIo io_;
  BackendTraffic traffic_;
  Relay relay_;
};

class RelayLogic : public testing::Test, public RelayScript {};

class RelayLogicOnEpoll : public testing::Test, public RelayScript {
 protected:
  RelayLogicOnEpoll() : RelayScript(false) {}
};

TEST_F(RelayLogic, SendsWhatItReceivedAndCountsItOnce) {
  receive(kToBackend, "hello");
  const Operation send = expect(kToBackend, Kind::kSend);
  EXPECT_EQ(std::string(send.data, send.length), "hello");
  result(kToBackend, 5);
  expect(kToBackend, Kind::kReceive);
  EXPECT_TRUE(io_.lent.empty());
  EXPECT_EQ(counted(kToBackend), 5);
  EXPECT_EQ(counted(kToClient), 0);
}

// What the destination does not take is copied out of the lent buffer,
// which goes back at once, and sent again from the copy until all is gone.
TEST_F(RelayLogic, HoldsWhatAShortSendLeavesAndSendsItWhole) {
  receive(kToClient, "0123456789");
  result(kToClient, 3);
  EXPECT_TRUE(io_.lent.empty());
  Operation rest = expect(kToClient, Kind::kSendAll);
  EXPECT_EQ(std::string(rest.data, rest.length), "3456789");
  result(kToClient, 4);
  rest = expect(kToClient, Kind::kSendAll);
  EXPECT_EQ(std::string(rest.data, rest.length), "789");
  result(kToClient, 3);
  expect(kToClient, Kind::kReceive);
  EXPECT_EQ(counted(kToClient), 10);
}

TEST_F(RelayLogic, ADestinationThatTakesNothingNowGetsEverythingLater) {
  receive(kToBackend, "abc");
  result(kToBackend, -EAGAIN);
  const Operation rest = expect(kToBackend, Kind::kSendAll);
  EXPECT_EQ(std::string(rest.data, rest.length), "abc");
  EXPECT_TRUE(io_.lent.empty());
}

TEST_F(RelayLogic, AReceiveThatWouldBlockIsTriedAgain) {
  result(kToBackend, -EAGAIN);
  expect(kToBackend, Kind::kReceive);
  EXPECT_FALSE(relay_.ended());
}

TEST_F(RelayLogic, AnEndOfStreamIsPassedOnAndTheOtherDirectionGoesOn) {
  result(kToBackend, 0);
  EXPECT_EQ(io_.half_closed, std::vector<TrafficDirection>{kToBackend});
  EXPECT_FALSE(relay_.ended());
  receive(kToClient, "reply");
  result(kToClient, 5);
  result(kToClient, 0);
  EXPECT_EQ(io_.half_closed.size(), 1u) << "the last end closes both sockets instead";
  ASSERT_TRUE(relay_.ended());
  EXPECT_EQ(relay_.end_reason(), RelayEnd::kClientEnded);
}

TEST_F(RelayLogic, WithoutABufferFreeTheReceiveWaitsForOne) {
  result(kToBackend, -ENOBUFS);
  expect(kToBackend, Kind::kAwaitBuffers);
  result(kToBackend, 0);
  expect(kToBackend, Kind::kReceive);
  EXPECT_FALSE(relay_.ended());
}

// A reset ends the relay while the other direction still holds bytes for a
// slow destination: those go with its held buffer, and the stopped send
// ends the direction once it comes back.
TEST_F(RelayLogic, AResetWhileTheOtherDirectionHoldsBytesEndsBoth) {
  receive(kToClient, "pending");
  result(kToClient, 2);
  expect(kToClient, Kind::kSendAll);
  result(kToBackend, -ECONNRESET);
  EXPECT_EQ(io_.cancels[kToClient], 1);
  EXPECT_FALSE(relay_.ended()) << "the stopped send is still under way";
  result(kToClient, 5);
  ASSERT_TRUE(relay_.ended());
  EXPECT_EQ(relay_.end_reason(), RelayEnd::kClientReset);
  EXPECT_TRUE(io_.lent.empty());
}

// A receive stopped just as it took data comes back with a buffer: the
// bytes go nowhere, the buffer goes back.
TEST_F(RelayLogic, AStopThatRacesAReceiveGivesItsBufferBack) {
  result(kToClient, -EPIPE);
  expect(kToBackend, Kind::kReceive);
  receive(kToBackend, "late");
  EXPECT_TRUE(io_.lent.empty());
  EXPECT_FALSE(io_.under_way[kToBackend]) << "nothing is sent once stopped";
  EXPECT_TRUE(relay_.ended());
}

TEST_F(RelayLogic, AStopDuringASendFromALentBufferGivesItBackWhenTheSendReturns) {
  receive(kToBackend, "data");
  relay_.stop(RelayEnd::kLocalFailure);
  EXPECT_EQ(io_.lent.size(), 1u) << "the send still reads the buffer";
  result(kToBackend, 4);
  EXPECT_TRUE(io_.lent.empty());
  EXPECT_FALSE(relay_.ended()) << "the receive of the other direction is still out";
  result(kToClient, -ECANCELED);
  EXPECT_TRUE(relay_.ended());
  EXPECT_EQ(relay_.end_reason(), RelayEnd::kLocalFailure);
}

TEST_F(RelayLogicOnEpoll, AStopWhileWaitingForBuffersEndsAtOnce) {
  result(kToBackend, -ENOBUFS);
  relay_.stop(RelayEnd::kLocalFailure);
  EXPECT_TRUE(relay_.ended());
}

TEST_F(RelayLogicOnEpoll, AStopDuringASendGivesTheLentBufferBackAtOnce) {
  receive(kToClient, "data");
  relay_.stop(RelayEnd::kLocalFailure);
  EXPECT_TRUE(io_.lent.empty());
  EXPECT_TRUE(relay_.ended());
}

TEST_F(RelayLogic, DataWithoutABufferIsALocalFailure) {
  result(kToBackend, 100);
  expect(kToClient, Kind::kReceive);
  result(kToClient, -ECANCELED);
  ASSERT_TRUE(relay_.ended());
  EXPECT_EQ(relay_.end_reason(), RelayEnd::kLocalFailure);
}

TEST_F(RelayLogic, FullBuffersInARowTurnAStreamBulkAndACalmWakeUpTurnsItBack) {
  will_splice(kToBackend, PumpStop::kSourceDry, 200 * 1024);
  turn_bulk(kToBackend);
  EXPECT_TRUE(io_.pipe_open[kToBackend]);
  expect(kToBackend, Kind::kAwaitSource);
  will_splice(kToBackend, PumpStop::kSourceDry, 100);
  result(kToBackend, 1);
  EXPECT_FALSE(io_.pipe_open[kToBackend]);
  expect(kToBackend, Kind::kReceive);
  EXPECT_EQ(counted(kToBackend), static_cast<int64_t>(kBulkAfter * kReceiveBufferSize + 200 * 1024 + 100));
}

// A splice after the destination woke it may find the source dry at once;
// only a wake-up by the source that brings little says the stream calmed.
TEST_F(RelayLogic, ABulkStreamWaitsForItsDestinationAndStaysBulk) {
  will_splice(kToClient, PumpStop::kSinkFull, 300 * 1024);
  turn_bulk(kToClient);
  expect(kToClient, Kind::kAwaitSink);
  will_splice(kToClient, PumpStop::kSourceDry, 0);
  result(kToClient, 4);
  expect(kToClient, Kind::kAwaitSource);
  EXPECT_TRUE(io_.pipe_open[kToClient]);
}

TEST_F(RelayLogic, ABulkStreamThatSpentItsBudgetWaitsItsTurn) {
  will_splice(kToBackend, PumpStop::kBudgetSpent, kBulkBudget);
  turn_bulk(kToBackend);
  expect(kToBackend, Kind::kAwaitSource);
}

// A splice that reads nothing may have stopped at an urgent mark rather
// than at the end: a receive tells which.
TEST_F(RelayLogic, ABulkStreamEndsLikeAnyOtherAndClosesItsPipe) {
  will_splice(kToBackend, PumpStop::kNothingRead, 10);
  turn_bulk(kToBackend);
  EXPECT_FALSE(io_.pipe_open[kToBackend]);
  EXPECT_TRUE(io_.half_closed.empty()) << "ended before a receive said so";
  expect(kToBackend, Kind::kReceive);
  result(kToBackend, 0);
  EXPECT_EQ(io_.half_closed, std::vector<TrafficDirection>{kToBackend});
}

TEST_F(RelayLogic, BytesPastAnUrgentMarkWhereASpliceReadNothingAreReceivedAndSentOn) {
  will_splice(kToClient, PumpStop::kNothingRead, 0);
  turn_bulk(kToClient);
  receive(kToClient, "past the mark");
  const Operation send = expect(kToClient, Kind::kSend);
  EXPECT_EQ(std::string(send.data, send.length), "past the mark");
  result(kToClient, 13);
  result(kToClient, 0);
  EXPECT_EQ(io_.half_closed, std::vector<TrafficDirection>{kToClient});
  EXPECT_EQ(counted(kToClient), static_cast<int64_t>(kBulkAfter * kReceiveBufferSize + 13));
  EXPECT_TRUE(io_.lent.empty());
}

// What a full destination left in the pipe is dropped with the pipe when
// the relay fails meanwhile; the wait comes back and nothing is left open.
TEST_F(RelayLogic, ABulkStreamStoppedWithBytesInItsPipeClosesIt) {
  will_splice(kToClient, PumpStop::kSinkFull, 256 * 1024);
  turn_bulk(kToClient);
  expect(kToClient, Kind::kAwaitSink);
  result(kToBackend, -ECONNRESET);
  EXPECT_TRUE(io_.pipe_open[kToClient]) << "the wait is still under way";
  result(kToClient, -ECANCELED);
  EXPECT_FALSE(io_.pipe_open[kToClient]);
  EXPECT_TRUE(relay_.ended());
}

// With no pipe to be had the stream goes on by copying, and asks again only
// after as many full buffers as the first time, not at every one.
TEST_F(RelayLogic, WithoutAPipeABulkStreamIsCopiedAndAsksAgainLater) {
  io_.pipes_available = false;
  turn_bulk(kToBackend);
  EXPECT_EQ(io_.pipes_asked[kToBackend], 1);
  expect(kToBackend, Kind::kReceive);
  for (unsigned i = 0; i + 1 < kBulkAfter; ++i) {
    receive(kToBackend, std::string(kReceiveBufferSize, 'c'));
    result(kToBackend, static_cast<int>(kReceiveBufferSize));
  }
  EXPECT_EQ(io_.pipes_asked[kToBackend], 1);
  io_.pipes_available = true;
  will_splice(kToBackend, PumpStop::kSinkFull, 0);
  receive(kToBackend, std::string(kReceiveBufferSize, 'c'));
  result(kToBackend, static_cast<int>(kReceiveBufferSize));
  EXPECT_EQ(io_.splices_run[kToBackend], 1);
  EXPECT_EQ(io_.pipes_asked[kToBackend], 2);
  expect(kToBackend, Kind::kAwaitSink);
}

// How each way of ending is told apart.
struct EndCase {
  std::string name;
  std::function<void(RelayScript&)> script;
  RelayEnd reason;
};

class RelayEndReason : public testing::TestWithParam<EndCase>, public RelayScript {};

TEST_P(RelayEndReason, IsNamedAfterWhatEndedTheRelay) {
  GetParam().script(*this);
  finish_stopped(kToBackend);
  finish_stopped(kToClient);
  ASSERT_TRUE(relay_.ended());
  EXPECT_EQ(relay_.end_reason(), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayEndReason,
    testing::Values(
        EndCase{"client_first", [](RelayScript& r) { r.result(kToBackend, 0); r.result(kToClient, 0); },
                RelayEnd::kClientEnded},
        EndCase{"backend_first", [](RelayScript& r) { r.result(kToClient, 0); r.result(kToBackend, 0); },
                RelayEnd::kBackendEnded},
        EndCase{"client_reset", [](RelayScript& r) { r.result(kToBackend, -ECONNRESET); },
                RelayEnd::kClientReset},
        EndCase{"backend_reset_after_the_client_ended",
                [](RelayScript& r) { r.result(kToBackend, 0); r.result(kToClient, -ECONNRESET); },
                RelayEnd::kBackendReset},
        // A reset that a send finds is the destination's, as one that a
        // receive finds is the source's.
        EndCase{"send_to_a_reset_client",
                [](RelayScript& r) { r.receive(kToClient, "x"); r.result(kToClient, -EPIPE); },
                RelayEnd::kClientReset},
        EndCase{"send_to_a_client_that_reset_after_it_ended",
                [](RelayScript& r) {
                  r.result(kToBackend, 0);
                  r.receive(kToClient, "x");
                  r.result(kToClient, -ECONNRESET);
                },
                RelayEnd::kClientReset},
        EndCase{"held_send_to_a_reset_backend",
                [](RelayScript& r) {
                  r.receive(kToBackend, "xy");
                  r.result(kToBackend, 1);
                  r.result(kToBackend, -ECONNRESET);
                },
                RelayEnd::kBackendReset},
        EndCase{"splice_to_a_reset_backend",
                [](RelayScript& r) {
                  r.will_splice(kToBackend, PumpStop::kSinkFailed, 0, EPIPE);
                  r.turn_bulk(kToBackend);
                },
                RelayEnd::kBackendReset},
        EndCase{"send_failed",
                [](RelayScript& r) { r.receive(kToClient, "x"); r.result(kToClient, -ETIMEDOUT); },
                RelayEnd::kSendFailed},
        EndCase{"held_send_failed",
                [](RelayScript& r) {
                  r.receive(kToBackend, "xy");
                  r.result(kToBackend, 1);
                  r.result(kToBackend, -EHOSTUNREACH);
                },
                RelayEnd::kSendFailed},
        EndCase{"held_send_that_took_nothing",
                [](RelayScript& r) {
                  r.receive(kToClient, "xy");
                  r.result(kToClient, 1);
                  r.result(kToClient, 0);
                },
                RelayEnd::kSendFailed},
        EndCase{"splice_that_lost_what_its_pipe_held",
                [](RelayScript& r) {
                  r.will_splice(kToClient, PumpStop::kSinkFailed, 0, EIO);
                  r.turn_bulk(kToClient);
                },
                RelayEnd::kSendFailed},
        EndCase{"splice_from_a_reset_source",
                [](RelayScript& r) {
                  r.will_splice(kToClient, PumpStop::kSourceFailed, 0, ECONNRESET);
                  r.turn_bulk(kToClient);
                },
                RelayEnd::kBackendReset},
        EndCase{"out_of_memory", [](RelayScript& r) { r.result(kToClient, -ENOMEM); },
                RelayEnd::kLocalFailure}),
    kCaseName);

// What one case does before a second passes, and after.
struct ActivityCase {
  std::string name;
  std::function<void(RelayScript&)> before;
  std::function<void(RelayScript&)> after;
  bool counts;
};

// A wheel that stands still until a test moves it on.
struct StillClock {
  TimerWheel::Clock::time_point start{};
  TimerWheel wheel{start};
};

class RelayActivity : public testing::TestWithParam<ActivityCase>, protected StillClock, public RelayScript {
 protected:
  RelayActivity() : RelayScript(true, &wheel) {}
};

// A relay is idle only while no byte comes in or goes out either way: one
// that keeps handing what it holds to a slow reader is busy, though its
// source has long been read.
TEST_P(RelayActivity, IsNotedWheneverABytePasses) {
  GetParam().before(*this);
  const uint64_t before = relay_.last_activity();
  wheel.advance(start + std::chrono::seconds(1));
  GetParam().after(*this);
  EXPECT_EQ(relay_.last_activity(), GetParam().counts ? wheel.now_tick() : before);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayActivity,
    testing::Values(
        ActivityCase{"a_receive", [](RelayScript&) {}, [](RelayScript& r) { r.receive(kToBackend, "x"); },
                     true},
        ActivityCase{"a_held_send",
                     [](RelayScript& r) { r.receive(kToClient, "0123456789"); r.result(kToClient, 3); },
                     [](RelayScript& r) { r.result(kToClient, 4); }, true},
        ActivityCase{"a_splice_that_only_empties_its_pipe",
                     [](RelayScript& r) {
                       r.will_splice(kToClient, PumpStop::kSinkFull, 256 * 1024);
                       r.turn_bulk(kToClient);
                     },
                     [](RelayScript& r) {
                       r.will_splice(kToClient, PumpStop::kSinkFull, 0, 0, 64 * 1024);
                       r.result(kToClient, 4);
                     },
                     true},
        ActivityCase{"a_splice_that_moves_nothing",
                     [](RelayScript& r) {
                       r.will_splice(kToClient, PumpStop::kSinkFull, 256 * 1024);
                       r.turn_bulk(kToClient);
                     },
                     [](RelayScript& r) {
                       r.will_splice(kToClient, PumpStop::kSinkFull, 0);
                       r.result(kToClient, 4);
                     },
                     false},
        ActivityCase{"a_send_that_takes_nothing", [](RelayScript& r) { r.receive(kToBackend, "abc"); },
                     [](RelayScript& r) { r.result(kToBackend, -EAGAIN); }, false}),
    kCaseName);

}  // namespace

namespace {

// What goes ahead of the client's bytes is sent whole first, even in parts,
// and counted nowhere.
TEST(RelayPreamble, GoesToTheBackendBeforeAnyClientByteAndIsNotCounted) {
  ScriptedIo io;
  BackendTraffic traffic;
  Relay relay(io, traffic);
  relay.start("PROXY TCP4 1.2.3.4 5.6.7.8 9 10\r\n");
  ASSERT_TRUE(io.under_way[kToBackend]);
  EXPECT_EQ(static_cast<int>(io.under_way[kToBackend]->kind), static_cast<int>(Operation::Kind::kSendAll));
  EXPECT_EQ(std::string(io.under_way[kToBackend]->data, io.under_way[kToBackend]->length),
            "PROXY TCP4 1.2.3.4 5.6.7.8 9 10\r\n");
  io.under_way[kToBackend].reset();
  relay.complete(kToBackend, OperationResult{10});
  EXPECT_EQ(std::string(io.under_way[kToBackend]->data, io.under_way[kToBackend]->length),
            " 1.2.3.4 5.6.7.8 9 10\r\n");
  io.under_way[kToBackend].reset();
  relay.complete(kToBackend, OperationResult{23});
  ASSERT_TRUE(io.under_way[kToBackend]);
  EXPECT_EQ(static_cast<int>(io.under_way[kToBackend]->kind), static_cast<int>(Operation::Kind::kReceive));
  EXPECT_EQ(io.under_way[kToClient]->kind, Operation::Kind::kReceive) << "the backend is read at once";
  EXPECT_EQ(traffic.sum(kToBackend), 0);
}

}  // namespace
