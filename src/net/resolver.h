#pragma once
// Name lookups for backend addresses on a small pool of threads shared by
// every event loop, so that no loop ever waits for a lookup and a name
// server that never answers ties up a bounded number of threads and queue
// places, never more.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/system/error_code.hpp>

#include "net/name_lookup.h"

// Who waits for a lookup. A client's lookups go first; background ones (the
// recovery probes) get at most half of the threads, so that names that never
// resolve cannot hold every thread while clients wait.
enum class LookupPriority { kClient, kBackground };

using LookupDeadline = std::chrono::steady_clock::time_point;
using ResolveCallback = std::function<void(Resolution)>;

class ResolverPool {
 public:
  using LookUp = std::function<Resolution(const std::string& host, const std::string& port)>;

  static constexpr size_t kThreads = 4;
  static constexpr size_t kBackgroundThreads = 2;
  // Distinct lookups waiting for a thread, for each priority.
  static constexpr size_t kMaxWaiting = 4096;

  explicit ResolverPool(LookUp look_up);
  ~ResolverPool();  // answers waiting lookups with ECANCELED, waits for those under way
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;

  // Looks up host:port and calls `done` exactly once, on a pool thread, with
  // the outcome; a lookup of the same host, port and priority already
  // waiting or under way is joined, not repeated. A lookup that no thread
  // has begun by `start_by` ends with ETIMEDOUT (one under way cannot be
  // stopped). The error returned refuses the lookup at once, and then `done`
  // is never called: EINVAL for a port that does not fit (port_fits),
  // ENOBUFS when kMaxWaiting lookups already wait, ENOMEM when no thread can
  // be started. Both shortages are local ones (is_resource_exhaustion).
  [[nodiscard]] boost::system::error_code resolve(std::string host, std::string port,
                                                  ResolveCallback done,
                                                  LookupPriority priority = LookupPriority::kClient,
                                                  LookupDeadline start_by = LookupDeadline::max());

 private:
  struct Job {
    std::string host;
    std::string port;
    LookupPriority priority;
    LookupDeadline start_by;
    std::vector<ResolveCallback> waiters;
  };
  using JobKey = std::tuple<LookupPriority, std::string, std::string>;
  using JobPtr = std::shared_ptr<Job>;

  void serve();
  std::vector<JobPtr> take_expired(LookupDeadline now);
  JobPtr take_runnable();
  void run(std::unique_lock<std::mutex>& lock, const JobPtr& job);
  bool make_room();  // false when no thread can take the jobs waiting, now or later
  static JobKey key_of(const Job& job);
  std::deque<JobPtr>& waiting(LookupPriority priority);

  const LookUp look_up_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::map<JobKey, JobPtr> jobs_;  // waiting or under way
  std::deque<JobPtr> waiting_client_;
  std::deque<JobPtr> waiting_background_;
  LookupDeadline earliest_start_by_ = LookupDeadline::max();  // of the waiting jobs, or earlier
  size_t idle_ = 0;  // threads not inside a lookup
  size_t running_background_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// The process's pool, running getaddrinfo; its threads start with the first
// lookups and live as long as the process. See ResolverPool::resolve.
[[nodiscard]] boost::system::error_code resolve(std::string host, std::string port,
                                                ResolveCallback done,
                                                LookupPriority priority = LookupPriority::kClient,
                                                LookupDeadline start_by = LookupDeadline::max());
