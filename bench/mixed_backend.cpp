// The backend of the bulk-beside-keep-alive figure. It answers HTTP keep-alive
// requests with a small fixed reply, and reads and drops everything on a
// connection whose first bytes are not a GET: that is a bulk stream. One port
// serves both, so every proxy, with this one backend, routes both alike.
//
// HTTP is served by one epoll loop; each bulk stream gets a thread of its own,
// so the loop never waits behind the copying of bulk data.
//
// Usage: mixed_backend PORT

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// About the size of nginx's reply to the same request in the other figures.
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nServer: mixed-backend\r\nContent-Type: text/plain\r\n"
    "Content-Length: 6\r\nCache-Control: no-store\r\nConnection: keep-alive\r\n\r\nhello\n";
constexpr std::string_view kRequestEnd = "\r\n\r\n";
constexpr std::string_view kHttpStart = "GET ";
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kSinkSize = 1024 * 1024;

struct Connection {
  bool is_http = false;
  std::string unread;
  std::string unsent;
};

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket");
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) die("bind");
  if (listen(fd, 4096) < 0) die("listen");
  return fd;
}

void sink(int fd) {
  std::vector<char> buffer(kSinkSize);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

// Whether the connection is still open.
bool flush(int fd, Connection& connection) {
  while (!connection.unsent.empty()) {
    ssize_t sent = send(fd, connection.unsent.data(), connection.unsent.size(), MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EINTR;
    connection.unsent.erase(0, static_cast<size_t>(sent));
  }
  return true;
}

void answer_requests(Connection& connection) {
  size_t start = 0;
  for (size_t end; (end = connection.unread.find(kRequestEnd, start)) != std::string::npos;) {
    connection.unsent += kReply;
    start = end + kRequestEnd.size();
  }
  connection.unread.erase(0, start);
}

class Server {
 public:
  explicit Server(int port) : listener_(listen_on(port)), epoll_(epoll_create1(0)) {
    if (epoll_ < 0) die("epoll_create1");
    watch(listener_, EPOLLIN);
  }

  [[noreturn]] void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (ready < 0 && errno != EINTR) die("epoll_wait");
      for (int i = 0; i < ready; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          accept_all();
        } else {
          serve(fd);
        }
      }
    }
  }

 private:
  void watch(int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) < 0) die("epoll_ctl");
  }

  void accept_all() {
    for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
      // As nginx does on keep-alive connections: a reply never waits for the
      // acknowledgement of the one before.
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      connections_[fd];
      watch(fd, EPOLLIN | EPOLLOUT | EPOLLET);
    }
  }

  void forget(int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(fd);
  }

  void serve(int fd) {
    Connection& connection = connections_[fd];
    char buffer[kReadSize];
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        forget(fd);
        close(fd);
        return;
      }
      if (got < 0) break;
      connection.unread.append(buffer, static_cast<size_t>(got));
      if (!connection.is_http && connection.unread.size() >= kHttpStart.size()) {
        if (!connection.unread.starts_with(kHttpStart)) {
          hand_to_sink(fd);
          return;
        }
        connection.is_http = true;
      }
    }
    answer_requests(connection);
    if (!flush(fd, connection)) {
      forget(fd);
      close(fd);
    }
  }

  void hand_to_sink(int fd) {
    forget(fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::thread(sink, fd).detach();
  }

  int listener_;
  int epoll_;
  std::unordered_map<int, Connection> connections_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  Server(std::atoi(argv[1])).run();
}
