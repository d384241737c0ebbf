#include "net/resolver.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <thread>

#include <boost/asio/error.hpp>

namespace {

struct Lookup {
  std::string host;
  std::string port;
  std::function<void(Resolution)> done;
};

Resolution look_up(const Lookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  Resolution resolution;
  const int status = getaddrinfo(lookup.host.c_str(), lookup.port.c_str(), &hints, &found);
  if (status != 0) {
    resolution.error = boost::asio::error::host_not_found;
    return resolution;
  }
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    Endpoint endpoint;
    std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
    endpoint.length = entry->ai_addrlen;
    resolution.endpoints.push_back(endpoint);
  }
  freeaddrinfo(found);
  return resolution;
}

class LookupThread {
 public:
  LookupThread() : thread_([this] { run(); }) { thread_.detach(); }

  void add(Lookup lookup) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(lookup));
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty(); });
      Lookup lookup = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      lookup.done(look_up(lookup));
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Lookup> queue_;
  std::thread thread_;
};

}  // namespace

void resolve(std::string host, std::string port, std::function<void(Resolution)> done) {
  static LookupThread* lookups = new LookupThread;
  lookups->add({std::move(host), std::move(port), std::move(done)});
}
