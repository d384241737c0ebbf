#include "net/async_resolve.h"
#include "net/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

constexpr auto kPatience = 10s;  // generous: the machine is shared

error_code system_error(int value) { return {value, boost::system::system_category()}; }

// Stands in for getaddrinfo: each lookup waits until its host is released and
// notes when it began, so that a test sees which lookups hold a thread.
class Gate {
 public:
  Resolution look_up(const std::string& host, const std::string&) {
    std::unique_lock lock(mutex_);
    started_.push_back(host);
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_released_ || released_.contains(host); });
    return {};
  }

  void release(const std::string& host) {
    std::lock_guard lock(mutex_);
    released_.insert(host);
    changed_.notify_all();
  }

  void release_all() {
    std::lock_guard lock(mutex_);
    all_released_ = true;
    changed_.notify_all();
  }

  // The hosts begun so far, once there are `count` of them.
  std::multiset<std::string> started(size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return started_.size() >= count; }))
        << started_.size() << " of " << count << " lookups began";
    return {started_.begin(), started_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
  bool all_released_ = false;
};

// Collects the answers given to each host's callers.
class Answers {
 public:
  ResolveCallback to(const std::string& host) {
    return [this, host](Resolution outcome) {
      std::lock_guard lock(mutex_);
      errors_[host].push_back(outcome.error);
      changed_.notify_all();
    };
  }

  std::vector<error_code> wait_for(const std::string& host, size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return errors_[host].size() >= count; }))
        << host;
    return errors_[host];
  }

  // All the answers so far, once there are `count` of them.
  size_t total(size_t count = 0) {
    std::unique_lock lock(mutex_);
    const auto sum = [&] {
      size_t all = 0;
      for (const auto& [host, errors] : errors_) all += errors.size();
      return all;
    };
    changed_.wait_for(lock, kPatience, [&] { return sum() >= count; });
    return sum();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<error_code>> errors_;
};

// A pool over a gate; the gate opens before the pool is destroyed, so that
// its threads can end.
struct GatedPool {
  ~GatedPool() { gate.release_all(); }

  error_code resolve(const std::string& host, LookupPriority priority = LookupPriority::kClient,
                     LookupDeadline start_by = LookupDeadline::max()) {
    return pool.resolve(host, "80", answers.to(host), priority, start_by);
  }

  Answers answers;
  Gate gate;
  ResolverPool pool{[this](const std::string& host, const std::string& port) {
    return gate.look_up(host, port);
  }};
};

constexpr auto kBackground = LookupPriority::kBackground;

std::string numbered(std::string prefix, size_t i) { return prefix.append(std::to_string(i)); }

TEST(ResolverPool, JoinsALookupOfTheSameNameWaitingOrUnderWay) {
  GatedPool p;
  ASSERT_FALSE(p.resolve("a"));
  EXPECT_EQ(p.gate.started(1), std::multiset<std::string>{"a"});
  ASSERT_FALSE(p.resolve("a"));
  p.gate.release("a");
  EXPECT_EQ(p.answers.wait_for("a", 2), (std::vector<error_code>{{}, {}}));
  EXPECT_EQ(p.gate.started(1), std::multiset<std::string>{"a"});
}

TEST(ResolverPool, BackgroundLookupsHoldAtMostHalfTheThreads) {
  GatedPool p;
  for (const char* host : {"b1", "b2", "b3"}) ASSERT_FALSE(p.resolve(host, kBackground));
  p.gate.started(2);
  for (const char* host : {"c1", "c2"}) ASSERT_FALSE(p.resolve(host));
  // Every thread is busy now, so b3 cannot begin behind the clients' backs.
  EXPECT_EQ(p.gate.started(ResolverPool::kThreads),
            (std::multiset<std::string>{"b1", "b2", "c1", "c2"}));
  p.gate.release("b1");
  EXPECT_TRUE(p.gate.started(5).contains("b3"));
}

TEST(ResolverPool, ClientLookupsGoBeforeBackgroundOnes) {
  GatedPool p;
  for (const char* host : {"c1", "c2", "c3", "c4"}) ASSERT_FALSE(p.resolve(host));
  p.gate.started(ResolverPool::kThreads);
  ASSERT_FALSE(p.resolve("b1", kBackground));
  ASSERT_FALSE(p.resolve("c5"));
  p.gate.release("c1");
  EXPECT_TRUE(p.gate.started(5).contains("c5"));
  EXPECT_FALSE(p.gate.started(5).contains("b1"));
}

TEST(ResolverPool, ALookupNotBegunByItsDeadlineEndsWithoutRunning) {
  GatedPool p;
  for (const char* host : {"b1", "b2"}) ASSERT_FALSE(p.resolve(host, kBackground));
  p.gate.started(2);
  ASSERT_FALSE(p.resolve("late", kBackground, LookupDeadline::clock::now() + 50ms));
  // The slots for background lookups stay taken; an idle thread ends it.
  EXPECT_EQ(p.answers.wait_for("late", 1), std::vector<error_code>{system_error(ETIMEDOUT)});
  p.gate.release_all();
  p.answers.wait_for("b1", 1);
  p.answers.wait_for("b2", 1);
  EXPECT_FALSE(p.gate.started(2).contains("late"));
}

TEST(ResolverPool, RefusesLookupsPastItsQueueAndAnswersTheRest) {
  GatedPool p;
  for (size_t i = 0; i < ResolverPool::kThreads; ++i) ASSERT_FALSE(p.resolve(numbered("busy", i)));
  p.gate.started(ResolverPool::kThreads);
  for (size_t i = 0; i < ResolverPool::kMaxWaiting; ++i) ASSERT_FALSE(p.resolve(numbered("w", i)));
  EXPECT_EQ(p.resolve("one-more"), system_error(ENOBUFS));
  EXPECT_FALSE(p.resolve("w0")) << "a waiting name is still joined";
  // Background lookups wait in a queue of their own.
  EXPECT_FALSE(p.resolve("b", kBackground));
  p.gate.release_all();
  const size_t expected = ResolverPool::kThreads + ResolverPool::kMaxWaiting + 2;
  EXPECT_EQ(p.answers.total(expected), expected);
  EXPECT_EQ(p.answers.wait_for("w0", 2), (std::vector<error_code>{{}, {}}));
}

TEST(ResolverPool, RefusesAPortTheResolverWouldWrap) {
  GatedPool p;
  EXPECT_EQ(p.pool.resolve("localhost", "70000", p.answers.to("localhost")), system_error(EINVAL));
  EXPECT_EQ(p.answers.total(), 0u);
}

// The process's pool, seen from a coroutine: the outcome, or the refusal,
// arrives on the coroutine's own thread.
TEST(AsyncResolve, CompletesOnTheCallersLoop) {
  boost::asio::io_context loop;
  std::vector<Resolution> outcomes;
  std::vector<std::thread::id> threads;
  auto task = [&]() -> boost::asio::awaitable<void> {
    for (const char* port : {"8080", "70000"}) {
      outcomes.push_back(co_await async_resolve("localhost", port, LookupPriority::kClient,
                                                LookupDeadline::max()));
      threads.push_back(std::this_thread::get_id());
    }
  };
  boost::asio::co_spawn(loop, task(), boost::asio::detached);
  loop.run();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].error.failed()) << outcomes[0].error.message();
  EXPECT_FALSE(outcomes[0].addresses.empty());
  EXPECT_EQ(outcomes[1].error, system_error(EINVAL));
  EXPECT_EQ(threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
}

}  // namespace
