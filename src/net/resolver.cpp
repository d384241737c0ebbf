/*
 * Runs name lookups on at most kThreads threads. resolve adds a job, or joins one with the same
 * priority, host and port, and wakes a thread. Each serve thread loops under mutex_: it first
 * answers jobs whose start_by has passed with ETIMEDOUT, then takes a runnable job and calls
 * look_up_ with the lock released. jobs_, the two queues, idle_ and earliest_start_by_ are read
 * and written only under mutex_. Callbacks are always called without the lock held.
 */
#include "net/resolver.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "net/host_port.h"

namespace {

boost::system::error_code system_error(int value) {
  return {value, boost::system::system_category()};
}

// The mutex is never held here, so a callback may call resolve again without deadlocking.
void answer(const std::vector<ResolveCallback>& waiters, const Resolution& outcome) {
  for (const ResolveCallback& done : waiters) done(outcome);
}

}  // namespace

ResolverPool::ResolverPool(LookUp look_up) : look_up_(std::move(look_up)) {}

ResolverPool::~ResolverPool() {
  std::vector<JobPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Only waiting jobs are dropped; jobs under way finish and answer their own waiters.
    for (std::deque<JobPtr>* queue : {&waiting_client_, &waiting_background_}) {
      for (const JobPtr& job : *queue) jobs_.erase(key_of(*job));
      dropped.insert(dropped.end(), queue->begin(), queue->end());
      queue->clear();
    }
  }
  work_.notify_all();
  for (const JobPtr& job : dropped) answer(job->waiters, {system_error(ECANCELED), {}});
  // jthread destructors join, so this waits for lookups under way, and it must come last because
  // serve reads the members.
  threads_.clear();
}

boost::system::error_code ResolverPool::resolve(std::string host, std::string port,
                                                ResolveCallback done, LookupPriority priority,
                                                LookupDeadline start_by) {
  if (!port_fits(port)) return system_error(EINVAL);
  std::lock_guard lock(mutex_);
  JobKey key{priority, host, port};
  // A running job stays in jobs_, so a caller can also join a lookup already under way. The later
  // deadline is kept: a job due by T+1s that is joined by one due by T+5s may start until T+5s.
  if (auto found = jobs_.find(key); found != jobs_.end()) {
    Job& job = *found->second;
    job.waiters.push_back(std::move(done));
    job.start_by = std::max(job.start_by, start_by);
    return {};
  }
  std::deque<JobPtr>& queue = waiting(priority);
  // Only distinct jobs count toward the limit; a join takes no place in the queue.
  if (queue.size() >= kMaxWaiting) return system_error(ENOBUFS);
  auto job = std::make_shared<Job>(Job{std::move(host), std::move(port), priority, start_by, {}});
  job->waiters.push_back(std::move(done));
  // The job is queued before make_room so that it is counted among the waiting jobs.
  queue.push_back(job);
  if (!make_room()) {
    queue.pop_back();
    return system_error(ENOMEM);
  }
  jobs_.emplace(std::move(key), std::move(job));
  // This only ever lowers the value; take_expired recomputes it exactly.
  earliest_start_by_ = std::min(earliest_start_by_, start_by);
  work_.notify_one();
  return {};
}

// A new thread counts as idle until it takes a job, so that a burst of
// lookups does not start more threads than there are jobs waiting.
bool ResolverPool::make_room() {
  // For example, with 2 idle threads and 3 jobs waiting, a third thread starts, up to kThreads.
  if (idle_ < waiting_client_.size() + waiting_background_.size() && threads_.size() < kThreads) {
    try {
      // The new thread blocks on mutex_ until the caller releases it.
      threads_.emplace_back([this] { serve(); });
      ++idle_;
    } catch (const std::system_error&) {
      // A busy thread will take the job later, if there is one.
    }
  }
  // This fails only when no thread exists; an existing busy thread will take the job when it is
  // free.
  return !threads_.empty();
}

void ResolverPool::serve() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const LookupDeadline now = LookupDeadline::clock::now();
    // The queues are scanned for expired jobs only once the earliest start_by has been reached.
    if (now >= earliest_start_by_) {
      std::vector<JobPtr> expired = take_expired(now);
      if (!expired.empty()) {
        lock.unlock();
        for (const JobPtr& job : expired) answer(job->waiters, {system_error(ETIMEDOUT), {}});
        lock.lock();
        // The loop starts over because stopping_ and the queues may have changed while the lock
        // was released.
        continue;
      }
    }
    if (JobPtr job = take_runnable()) {
      run(lock, job);
    } else if (earliest_start_by_ == LookupDeadline::max()) {
      work_.wait(lock);
    } else {
      // An idle thread wakes at the earliest start_by, so a job that no thread took is answered on
      // time.
      work_.wait_until(lock, earliest_start_by_);
    }
  }
}

std::vector<ResolverPool::JobPtr> ResolverPool::take_expired(LookupDeadline now) {
  std::vector<JobPtr> expired;
  LookupDeadline earliest = LookupDeadline::max();
  for (std::deque<JobPtr>* queue : {&waiting_client_, &waiting_background_}) {
    std::erase_if(*queue, [&](const JobPtr& job) {
      if (job->start_by > now) {
        earliest = std::min(earliest, job->start_by);
        return false;
      }
      jobs_.erase(key_of(*job));
      expired.push_back(job);
      return true;
    });
  }
  // The earliest deadline is recomputed from the jobs that remain, replacing any stale earlier
  // value.
  earliest_start_by_ = earliest;
  return expired;
}

ResolverPool::JobPtr ResolverPool::take_runnable() {
  std::deque<JobPtr>* queue = nullptr;
  if (!waiting_client_.empty()) {
    queue = &waiting_client_;
  } else if (!waiting_background_.empty() && running_background_ < kBackgroundThreads) {
    queue = &waiting_background_;
  } else {
    return nullptr;
  }
  JobPtr job = std::move(queue->front());
  queue->pop_front();
  return job;
}

// The job stays in jobs_ while it runs, so that lookups of the same name
// join it.
void ResolverPool::run(std::unique_lock<std::mutex>& lock, const JobPtr& job) {
  const bool background = job->priority == LookupPriority::kBackground;
  // A thread inside a lookup is not idle, so make_room may start another thread for the jobs that
  // are waiting.
  --idle_;
  if (background) ++running_background_;
  lock.unlock();
  const Resolution outcome = look_up_(job->host, job->port);
  lock.lock();
  if (background) --running_background_;
  ++idle_;
  // The job is removed before its waiters are taken, so a later resolve starts a fresh job instead
  // of joining one that has already been answered.
  jobs_.erase(key_of(*job));
  const std::vector<ResolveCallback> waiters = std::move(job->waiters);
  lock.unlock();
  answer(waiters, outcome);
  // The lock is taken again because serve expects to hold it.
  lock.lock();
}

ResolverPool::JobKey ResolverPool::key_of(const Job& job) {
  return {job.priority, job.host, job.port};
}

std::deque<ResolverPool::JobPtr>& ResolverPool::waiting(LookupPriority priority) {
  return priority == LookupPriority::kClient ? waiting_client_ : waiting_background_;
}

boost::system::error_code resolve(std::string host, std::string port, ResolveCallback done,
                                  LookupPriority priority, LookupDeadline start_by) {
  // Never destroyed: its threads may be inside a lookup when the process ends.
  static ResolverPool& pool = *new ResolverPool(look_up);
  return pool.resolve(std::move(host), std::move(port), std::move(done), priority, start_by);
}
