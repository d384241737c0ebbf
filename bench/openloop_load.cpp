// An open-loop HTTP load: requests go out at a fixed offered rate whatever
// the answers do, and each one's latency counts from the moment it was meant
// to be sent, so a stall shows in the latencies instead of slowing the load
// (no coordinated omission).
//
// Two kinds of load:
//   keepalive  CONNECTIONS connections opened first; request k goes to
//              connection k mod CONNECTIONS, one in flight on each, the rest
//              queued behind it.
//   conn       a new connection per request, "Connection: close", read to the
//              end.
// A request unanswered TIMEOUT seconds after its intended start is given up.
// Each thread runs its share of the rate on an epoll loop of its own.
//
// Usage: openloop_load PORT keepalive|conn RATE SECONDS CONNECTIONS THREADS TIMEOUT
// Prints one line of key=value figures, latencies in microseconds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::string_view kKeepAliveRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
constexpr std::string_view kCloseRequest = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
constexpr int kEventBatch = 256;

struct Options {
  int port = 0;
  bool keepalive = true;
  double rate = 0;
  double seconds = 0;
  int connections = 0;
  int threads = 0;
  double timeout = 0;
};

// What one thread counted.
struct Tally {
  std::vector<uint32_t> latencies_us;
  uint64_t offered = 0;
  uint64_t closed_without_reply = 0;  // the peer ended the connection first
  uint64_t timed_out = 0;
  uint64_t connect_failed = 0;
};

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The length of a whole answer at the start of `data`, or 0 while it is
// incomplete. Only Content-Length answers are expected.
size_t answer_length(std::string_view data) {
  const size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  const std::string_view head = data.substr(0, head_end);
  size_t body = 0;
  for (std::string_view name : {"Content-Length:", "content-length:"}) {
    if (size_t at = head.find(name); at != std::string_view::npos) {
      body = std::strtoul(std::string(head.substr(at + name.size(), 12)).c_str(), nullptr, 10);
      break;
    }
  }
  const size_t whole = head_end + 4 + body;
  return data.size() >= whole ? whole : 0;
}

sockaddr_in address_of(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A connection under way, indexed by its descriptor.
struct Connection {
  bool open = false;
  bool connected = false;
  bool in_flight = false;
  bool given_up = false;  // by this load, after an answer came too late
  uint64_t generation = 0;
  std::deque<Clock::time_point> intended;  // of the request in flight, then those queued
  std::string received;
};

class Worker {
 public:
  Worker(const Options& options, int index, Clock::time_point start)
      : options_(options),
        interval_(static_cast<int64_t>(1e9 * options.threads / options.rate)),
        start_(start + interval_ * index / options.threads),
        end_(start + nanoseconds(static_cast<int64_t>(options.seconds * 1e9))),
        timeout_(static_cast<int64_t>(options.timeout * 1e9)),
        epoll_(epoll_create1(0)),
        address_(address_of(options.port)) {
    if (epoll_ < 0) die("epoll_create1");
  }

  // Opens this thread's keep-alive connections before the start.
  void open_keepalive(int count) {
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) < 0) {
        die("connect");
      }
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      set_nonblocking(fd);
      Connection& connection = slot(fd);
      connection.open = connection.connected = true;
      watch(fd, EPOLLIN | EPOLLRDHUP);
      keepalive_.push_back(fd);
    }
  }

  Tally run() {
    Clock::time_point next = start_;
    std::vector<epoll_event> events(kEventBatch);
    for (;;) {
      const Clock::time_point now = Clock::now();
      while (next <= now && next < end_) {
        offer(next);
        next += interval_;
      }
      give_up_late(now);
      if (next >= end_ && outstanding_ == 0) break;
      if (next >= end_ && now > end_ + timeout_) break;
      Clock::time_point wake = next < end_ ? next : now + std::chrono::milliseconds(10);
      timespec wait{};
      const int64_t left = std::max<int64_t>(0, (wake - now).count());
      wait.tv_sec = left / 1'000'000'000;
      wait.tv_nsec = left % 1'000'000'000;
      const int count = epoll_pwait2(epoll_, events.data(), kEventBatch, &wait, nullptr);
      if (count < 0 && errno != EINTR) die("epoll_pwait2");
      for (int i = 0; i < count; ++i) handle(static_cast<int>(events[i].data.u64), events[i].events);
    }
    tally_.timed_out += outstanding_;
    return std::move(tally_);
  }

 private:
  static void set_nonblocking(int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) die("fcntl");
  }

  Connection& slot(int fd) {
    if (static_cast<size_t>(fd) >= connections_.size()) connections_.resize(fd + 1);
    return connections_[fd];
  }

  void watch(int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<uint64_t>(fd);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) < 0) die("epoll_ctl");
  }

  void offer(Clock::time_point intended) {
    ++tally_.offered;
    if (options_.keepalive) {
      offer_keepalive(intended);
    } else {
      offer_connection(intended);
    }
  }

  void offer_keepalive(Clock::time_point intended) {
    const int fd = keepalive_[next_keepalive_++ % keepalive_.size()];
    Connection& connection = connections_[fd];
    if (!connection.open) {
      ++(connection.given_up ? tally_.timed_out : tally_.closed_without_reply);
      return;
    }
    ++outstanding_;
    connection.intended.push_back(intended);
    deadlines_.push_back({fd, connection.generation, intended});
    if (!connection.in_flight) send_request(fd, kKeepAliveRequest);
  }

  // The first of each errno goes to standard error, to tell the load's own
  // limits (descriptors, local ports) from the proxy's.
  void connect_failed(int error) {
    ++tally_.connect_failed;
    if (static_cast<size_t>(error) < sizeof errors_seen_ && !errors_seen_[error]) {
      errors_seen_[error] = true;
      std::fprintf(stderr, "connect: %s\n", std::strerror(error));
    }
  }

  void offer_connection(Clock::time_point intended) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      connect_failed(errno);
      return;
    }
    int result = connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    if (result < 0 && errno != EINPROGRESS) {
      connect_failed(errno);
      close(fd);
      return;
    }
    Connection& connection = slot(fd);
    connection = Connection{true, false, false, false, ++generation_, {intended}, {}};
    ++outstanding_;
    deadlines_.push_back({fd, connection.generation, intended});
    watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  }

  void send_request(int fd, std::string_view request) {
    Connection& connection = connections_[fd];
    connection.in_flight = true;
    // The request is small enough to fit any socket buffer in one send.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      end(fd, connection);
    }
  }

  void handle(int fd, uint32_t events) {
    Connection& connection = connections_[fd];
    if (!connection.open) return;
    if (!connection.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        connect_failed(error);
        --outstanding_;
        connection.intended.clear();
        forget(fd, connection);
        return;
      }
      connection.connected = true;
      send_request(fd, kCloseRequest);
      if (!connection.open) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(fd, connection);
  }

  void receive(int fd, Connection& connection) {
    char buffer[16384];
    for (;;) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        connection.received.append(buffer, static_cast<size_t>(got));
        answered(fd, connection);
        if (!connection.open) return;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      end(fd, connection);
      return;
    }
  }

  void answered(int fd, Connection& connection) {
    for (size_t length; !connection.intended.empty() && (length = answer_length(connection.received));) {
      connection.received.erase(0, length);
      record(connection.intended.front());
      connection.intended.pop_front();
      connection.in_flight = false;
      if (!options_.keepalive) {
        forget(fd, connection);
        return;
      }
      if (!connection.intended.empty()) send_request(fd, kKeepAliveRequest);
      if (!connection.open) return;
    }
  }

  void record(Clock::time_point intended) {
    --outstanding_;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - intended);
    tally_.latencies_us.push_back(static_cast<uint32_t>(std::min<int64_t>(took.count(), UINT32_MAX)));
  }

  // The peer closed or reset the connection with requests unanswered.
  void end(int fd, Connection& connection) {
    tally_.closed_without_reply += connection.intended.size();
    outstanding_ -= connection.intended.size();
    connection.intended.clear();
    forget(fd, connection);
  }

  void forget(int fd, Connection& connection) {
    connection.open = false;
    ++connection.generation;
    connection.received.clear();
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
  }

  // Requests are offered in order, so the oldest deadline is first.
  void give_up_late(Clock::time_point now) {
    while (!deadlines_.empty()) {
      const Deadline& oldest = deadlines_.front();
      Connection& connection = connections_[oldest.fd];
      const bool pending = connection.open && connection.generation == oldest.generation &&
                           !connection.intended.empty() && connection.intended.front() == oldest.intended;
      if (pending && now - oldest.intended < timeout_) return;
      if (pending) {
        ++tally_.timed_out;
        --outstanding_;
        connection.intended.pop_front();
        // A keep-alive connection with an answer this late is given up
        // whole, as a client would.
        tally_.timed_out += connection.intended.size();
        outstanding_ -= connection.intended.size();
        connection.intended.clear();
        connection.given_up = true;
        forget(oldest.fd, connection);
      }
      deadlines_.pop_front();
    }
  }

  struct Deadline {
    int fd;
    uint64_t generation;
    Clock::time_point intended;
  };

  const Options& options_;
  const nanoseconds interval_;
  const Clock::time_point start_;
  const Clock::time_point end_;
  const nanoseconds timeout_;
  const int epoll_;
  const sockaddr_in address_;
  std::vector<Connection> connections_;
  std::vector<int> keepalive_;
  size_t next_keepalive_ = 0;
  std::deque<Deadline> deadlines_;
  uint64_t generation_ = 0;
  uint64_t outstanding_ = 0;
  bool errors_seen_[256] = {};
  Tally tally_;
};

Options parse(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s PORT keepalive|conn RATE SECONDS CONNECTIONS THREADS TIMEOUT\n", argv[0]);
    std::exit(2);
  }
  Options options;
  options.port = std::atoi(argv[1]);
  options.keepalive = std::string_view(argv[2]) == "keepalive";
  options.rate = std::atof(argv[3]);
  options.seconds = std::atof(argv[4]);
  options.connections = std::atoi(argv[5]);
  options.threads = std::max(1, std::atoi(argv[6]));
  options.timeout = std::atof(argv[7]);
  if (options.rate <= 0 || options.seconds <= 0 || (options.keepalive && options.connections < options.threads)) {
    std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
    std::exit(2);
  }
  return options;
}

uint32_t percentile(const std::vector<uint32_t>& sorted, double share) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(share * static_cast<double>(sorted.size())))];
}

}  // namespace

// A load that gives up after seconds keeps many connections open at once.
void raise_open_files() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlimit wanted{std::max<rlim_t>(files.rlim_max, 65536), std::max<rlim_t>(files.rlim_max, 65536)};
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  raise_open_files();
  // The connections are opened before the first intended send.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
  std::vector<Worker> workers;
  workers.reserve(options.threads);
  for (int i = 0; i < options.threads; ++i) {
    workers.emplace_back(options, i, start);
    if (options.keepalive) {
      workers.back().open_keepalive(options.connections / options.threads +
                                    (i < options.connections % options.threads));
    }
  }
  std::vector<Tally> tallies(options.threads);
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) {
    threads.emplace_back([&, i] { tallies[i] = workers[i].run(); });
  }
  for (std::thread& thread : threads) thread.join();

  Tally all;
  for (Tally& tally : tallies) {
    all.latencies_us.insert(all.latencies_us.end(), tally.latencies_us.begin(), tally.latencies_us.end());
    all.offered += tally.offered;
    all.closed_without_reply += tally.closed_without_reply;
    all.timed_out += tally.timed_out;
    all.connect_failed += tally.connect_failed;
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  std::printf("offered=%llu completed=%zu closed_without_reply=%llu timed_out=%llu connect_failed=%llu "
              "p50_us=%u p99_us=%u p999_us=%u max_us=%u\n",
              static_cast<unsigned long long>(all.offered), all.latencies_us.size(),
              static_cast<unsigned long long>(all.closed_without_reply),
              static_cast<unsigned long long>(all.timed_out),
              static_cast<unsigned long long>(all.connect_failed), percentile(all.latencies_us, 0.5),
              percentile(all.latencies_us, 0.99), percentile(all.latencies_us, 0.999),
              all.latencies_us.empty() ? 0 : all.latencies_us.back());
}
