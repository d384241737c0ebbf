#include "admin/connection_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Connections that take slots by number; closing one ends it a turn of the
// loop later, as a session ends after its socket is closed.
class Connections {
 public:
  Connections(size_t slots, ConnectionSlots::Clock::duration grace)
      : slots_(io_.get_executor(), slots, grace), held_(16) {}

  void arrive(size_t connection) {
    asio::co_spawn(
        io_,
        [this, connection]() -> asio::awaitable<void> {
          held_[connection].emplace(co_await slots_.take());
          held_[connection]->on_eviction([this, connection] {
            closed_.push_back(connection);
            asio::post(io_, [this, connection] { held_[connection].reset(); });
          });
        },
        asio::detached);
  }
  void answered(size_t connection) { held_[connection]->answered(); }
  void leave(size_t connection) { held_[connection].reset(); }
  void calm() { slots_.calm(); }

  bool holds(size_t connection) const { return held_[connection].has_value(); }
  const std::vector<size_t>& closed() const { return closed_; }

  // Runs what is ready without waiting for any timer. (A loop that ran out
  // of work stops until restarted.)
  void settle() {
    io_.restart();
    io_.poll();
  }
  // Runs until `connection` holds a slot, waiting for timers as needed.
  void wait_for_slot(size_t connection) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    io_.restart();
    while (!holds(connection) && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    ASSERT_TRUE(holds(connection)) << "connection " << connection << " got no slot";
  }

 private:
  asio::io_context io_;
  ConnectionSlots slots_;
  std::vector<std::optional<ConnectionSlots::Slot>> held_;
  std::vector<size_t> closed_;
};

TEST(ConnectionSlots, NothingIsClosedWhileSlotsAreFree) {
  Connections connections(3, 1h);
  for (size_t c = 0; c < 3; ++c) connections.arrive(c);
  connections.settle();
  for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(connections.holds(c));
  EXPECT_TRUE(connections.closed().empty());
}

TEST(ConnectionSlots, ASlotGivenBackInTheGraceClosesNothing) {
  Connections connections(1, 1h);
  connections.arrive(0);
  connections.arrive(1);
  connections.settle();
  EXPECT_FALSE(connections.holds(1)) << "it waits out the grace";
  connections.leave(0);
  connections.settle();
  EXPECT_TRUE(connections.holds(1));
  EXPECT_TRUE(connections.closed().empty());
}

TEST(ConnectionSlots, UnderPressureTheStalestGoesAfterTheGraceThenAtOnceUntilCalm) {
  Connections connections(2, 50ms);
  connections.arrive(0);
  connections.arrive(1);
  connections.settle();
  connections.answered(0);  // 1 has now gone longest without completing one

  connections.arrive(2);
  connections.settle();
  EXPECT_TRUE(connections.closed().empty()) << "nothing closed within the grace";
  connections.wait_for_slot(2);
  EXPECT_EQ(connections.closed(), std::vector<size_t>{1});

  // The pressure lasts: the next comer needs no grace, and the stalest is
  // now 0, which answered before 2 arrived.
  connections.arrive(3);
  connections.settle();
  EXPECT_TRUE(connections.holds(3));
  EXPECT_EQ(connections.closed(), (std::vector<size_t>{1, 0}));

  // Nobody waited for a while: the next pressure has its grace again.
  connections.calm();
  connections.arrive(4);
  connections.settle();
  EXPECT_FALSE(connections.holds(4));
  EXPECT_EQ(connections.closed().size(), 2u);
  connections.wait_for_slot(4);
  EXPECT_EQ(connections.closed(), (std::vector<size_t>{1, 0, 2}));
}

TEST(ConnectionSlots, AConnectionIsNotClosedWithinTheGraceAfterItGotItsSlot) {
  Connections connections(1, 50ms);
  connections.arrive(0);
  connections.settle();
  connections.arrive(1);
  connections.wait_for_slot(1);
  EXPECT_EQ(connections.closed(), std::vector<size_t>{0});

  // The pressure lasts, but 1 has only just come in.
  connections.arrive(2);
  connections.settle();
  EXPECT_FALSE(connections.holds(2));
  EXPECT_EQ(connections.closed(), std::vector<size_t>{0});
  connections.wait_for_slot(2);
  EXPECT_EQ(connections.closed(), (std::vector<size_t>{0, 1}));
}

}  // namespace
