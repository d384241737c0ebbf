#include "proxy/epoll/epoll_loop.h"

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "common/console.h"
#include "common/error_text.h"
#include "common/proxy_counters.h"
#include "proxy/loop/descriptor_room.h"

namespace {

constexpr int kEventBatch = 256;
// Accepts per wake-up, so that a flood of new clients leaves room for relays.
constexpr int kAcceptBatch = 16;
// What a watched socket always reports, edge-triggered; errors and hang-ups
// come whatever the mask says.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLET;

boost::system::error_code system_error(int error) {
  return {error, boost::system::system_category()};
}

}  // namespace

EpollLoop::EpollLoop(UniqueFd listener, const LogStream* access_log)
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), acceptor_(*this, std::move(listener)), access_log_(access_log, timers_) {
  if (!epoll_) throw boost::system::system_error(system_error(errno), "epoll_create1");
}

EpollLoop::~EpollLoop() = default;

void EpollLoop::run(AcceptHandler accepted) {
  accepted_ = std::move(accepted);
  acceptor_.start();
  if (const auto error = control(EPOLL_CTL_ADD, posted_.wake_fd(), EPOLLIN, &wakeup_)) {
    throw boost::system::system_error(error, "epoll_ctl");
  }
  std::array<epoll_event, kEventBatch> events;
  for (;;) {
    const int count = epoll_wait(epoll_.get(), events.data(), kEventBatch, wait_ms());
    ++turn_;
    // Before the events, so that whatever they schedule counts from now.
    timers_.advance(TimerWheel::Clock::now());
    for (int i = 0; i < count; ++i) {
      static_cast<EpollWatch*>(events[i].data.ptr)->on_events(events[i].events);
    }
    run_deferred();
    acceptor_.on_events(0);
    finished_.clear();
    access_log_.flush();
  }
}

// Until the first of: deferred work (at once), the end of an accept pause,
// the next timer.
int EpollLoop::wait_ms() {
  if (!deferred_.empty()) return 0;
  int wait = acceptor_.pause_left_ms();
  if (const std::optional<TimerWheel::Clock::time_point> due = timers_.next_due()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - TimerWheel::Clock::now());
    const int timer_wait = std::max<int>(0, static_cast<int>(left.count()));
    wait = wait < 0 ? timer_wait : std::min(wait, timer_wait);
  }
  return wait;
}

boost::system::error_code EpollLoop::control(int operation, int fd, uint32_t events, EpollWatch* watch) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watch;
  if (epoll_ctl(epoll_.get(), operation, fd, &event) != 0) return system_error(errno);
  return {};
}

boost::system::error_code EpollLoop::watch(int fd, EpollWatch& watch, bool room) {
  return control(EPOLL_CTL_ADD, fd, room ? kReadEvents | EPOLLOUT : kReadEvents, &watch);
}

boost::system::error_code EpollLoop::watch_room(int fd, EpollWatch& watch) {
  return control(EPOLL_CTL_MOD, fd, kReadEvents | EPOLLOUT, &watch);
}

void EpollLoop::unwatch(int fd) { control(EPOLL_CTL_DEL, fd, 0, nullptr); }

void EpollLoop::defer(Deferred& work) {
  if (!work.is_linked()) deferred_.push_back(work);
}

void EpollLoop::run_deferred() {
  // What runs now may defer itself again, for the next turn.
  auto due = std::move(deferred_);
  while (!due.empty()) {
    Deferred& work = due.front();
    due.pop_front();
    work.run_deferred();
  }
}

void EpollLoop::hand_in(std::shared_ptr<HandedClient> client) {
  post([this, client] { accepted_(client->take()); });
}

void EpollLoop::free_after_turn(Disposable* done) { finished_.emplace_back(done); }

void EpollLoop::Acceptor::start() {
  // Level-triggered: clients left waiting after a batch wake the loop again.
  if (const auto error = loop_.control(EPOLL_CTL_ADD, listener_.get(), EPOLLIN, this)) {
    throw boost::system::system_error(error, "epoll_ctl");
  }
}

void EpollLoop::Acceptor::stop() {
  listener_.reset();  // closing it also ends its watch
  paused_ = false;
  accepting_.store(false, std::memory_order_release);
}

int EpollLoop::Acceptor::pause_left_ms() {
  if (!paused_) return -1;
  const auto left = paused_until_ - std::chrono::steady_clock::now();
  return std::max<int>(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void EpollLoop::Acceptor::on_events(uint32_t events) {
  if (!listener_) return;
  if (paused_) {
    if (std::chrono::steady_clock::now() < paused_until_) return;
    paused_ = false;
    loop_.control(EPOLL_CTL_MOD, listener_.get(), EPOLLIN, this);
    accept_some();
    return;
  }
  if (events & EPOLLIN) accept_some();
}

// Clients that come one at a time are taken one a turn, with no accept that
// finds none after each: another one waiting is reported again at the next
// turn, since the listener is level-triggered, and that turn takes a batch.
void EpollLoop::Acceptor::accept_some() {
  const int batch = loop_.turn_ == last_accept_turn_ + 1 ? kAcceptBatch : 1;
  last_accept_turn_ = loop_.turn_;
  for (int i = 0; i < batch; ++i) {
    if (!room_for_another_connection()) {
      pause_for(kNoRoomPause);
      return;
    }
    const int client = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      proxy_counters().add(kClientsAccepted, 1);
      backoff_.reset();
      // Accepted connections inherit no-delay from the listener.
      UniqueFd accepted(client);
      if (!hand_to_another_loop(accepted)) loop_.accepted_(std::move(accepted));
      continue;
    }
    if (errno == EAGAIN || errno == EINTR) return;
    proxy_counters().add(kAcceptErrors, 1);
    const boost::system::error_code error = system_error(errno);
    console::println({"Error occured accepting a connection", error_text(error)});
    const std::optional<std::chrono::milliseconds> pause = backoff_.after_error(error);
    if (!pause) continue;
    pause_for(*pause);
    return;
  }
}

void EpollLoop::Acceptor::pause_for(std::chrono::milliseconds length) {
  paused_ = true;
  paused_until_ = std::chrono::steady_clock::now() + length;
  loop_.control(EPOLL_CTL_MOD, listener_.get(), 0, this);
}

void EpollLoop::Wakeup::on_events(uint32_t) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t read = ::read(loop_.posted_.wake_fd(), &count, sizeof count);
  loop_.posted_.run_all();
}
