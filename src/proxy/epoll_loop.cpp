/*
 * Runs one thread's event loop: each turn waits on epoll, hands every event to the EpollWatch
 * stored in its data pointer, then runs deferred work, gives a paused acceptor its chance to
 * resume and frees the connections that finished during the turn. The acceptor takes clients in
 * bounded batches on a level-triggered listener and, after an accept error that calls for a
 * backoff, silences the listener until the pause ends. The wake-up watch drains the posted-work
 * eventfd and runs everything posted from other threads.
 */
#include "proxy/epoll_loop.h"

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "common/console.h"
#include "common/error_text.h"
#include "common/proxy_counters.h"
#include "proxy/epoll_connection.h"

namespace {

constexpr int kEventBatch = 256;
// Accepts per wake-up, so that a flood of new clients leaves room for relays.
constexpr int kAcceptBatch = 16;

}  // namespace

EpollLoop::EpollLoop(UniqueFd listener, Registry& registry)
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), registry_(registry), acceptor_(*this, std::move(listener)) {}

EpollLoop::~EpollLoop() = default;

void EpollLoop::run() {
  acceptor_.start();
  control(EPOLL_CTL_ADD, posted_.wake_fd(), EPOLLIN, &wakeup_);
  std::array<epoll_event, kEventBatch> events;
  for (;;) {
    // With deferred work waiting the wait returns at once; otherwise it lasts until a paused
    // acceptor may resume, or indefinitely (-1) when none is paused.
    const int timeout = deferred_.empty() ? acceptor_.pause_left_ms() : 0;
    const int count = epoll_wait(epoll_.get(), events.data(), kEventBatch, timeout);
    for (int i = 0; i < count; ++i) {
      static_cast<EpollWatch*>(events[i].data.ptr)->on_events(events[i].events);
    }
    run_deferred();
    // Called with no events every turn, so a paused acceptor resumes once its pause has passed; an
    // unpaused one does nothing here.
    acceptor_.on_events(0);
    // Connections are freed only now, after every event of the batch and all deferred work, so
    // none of them reaches a connection already gone.
    finished_.clear();
  }
}

void EpollLoop::control(int operation, int fd, uint32_t events, EpollWatch* watch) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watch;
  epoll_ctl(epoll_.get(), operation, fd, &event);
}

void EpollLoop::watch(int fd, EpollWatch& watch) {
  control(EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &watch);
}

void EpollLoop::defer(Deferred& work) {
  // A piece already queued is not queued twice.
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

void EpollLoop::free_after_turn(EpollConnection* connection) { finished_.emplace_back(connection); }

void EpollLoop::Acceptor::start() {
  // Level-triggered: clients left waiting after a batch wake the loop again.
  loop_.control(EPOLL_CTL_ADD, listener_.get(), EPOLLIN, this);
}

int EpollLoop::Acceptor::pause_left_ms() {
  if (!paused_) return -1;
  const auto left = paused_until_ - std::chrono::steady_clock::now();
  // Rounded up so the wait never ends before the pause does: 2.3 ms left gives 3; a pause already
  // over gives 0.
  return std::max<int>(0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void EpollLoop::Acceptor::on_events(uint32_t events) {
  if (paused_) {
    if (std::chrono::steady_clock::now() < paused_until_) return;
    paused_ = false;
    // Restores the EPOLLIN interest that the pause took away.
    loop_.control(EPOLL_CTL_MOD, listener_.get(), EPOLLIN, this);
    accept_some();
    return;
  }
  if (events & EPOLLIN) accept_some();
}

void EpollLoop::Acceptor::accept_some() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int client = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      proxy_counters().add(kClientsAccepted, 1);
      backoff_.reset();
      // Accepted connections inherit no-delay from the listener.
      (new EpollConnection(UniqueFd(client), loop_.registry_, loop_))->start();
      continue;
    }
    // EAGAIN means the backlog is empty; the level-triggered listener wakes the loop again for
    // clients that arrive later.
    if (errno == EAGAIN || errno == EINTR) return;
    proxy_counters().add(kAcceptErrors, 1);
    const boost::system::error_code error(errno, boost::system::system_category());
    console::println({"Error occured accepting a connection", error_text(error)});
    const std::optional<std::chrono::milliseconds> pause = backoff_.after_error(error);
    // Without a pause, the error is only counted and logged and the batch goes on to the next
    // accept.
    if (!pause) continue;
    paused_ = true;
    paused_until_ = std::chrono::steady_clock::now() + *pause;
    // Watching no events keeps the listener registered, but stops its level-triggered readiness
    // from waking the loop over and over during the pause.
    loop_.control(EPOLL_CTL_MOD, listener_.get(), 0, this);
    return;
  }
}

void EpollLoop::Wakeup::on_events(uint32_t) {
  uint64_t count = 0;
  // Reading resets the eventfd's counter so it stops being readable; the count itself is not used.
  [[maybe_unused]] ssize_t read = ::read(loop_.posted_.wake_fd(), &count, sizeof count);
  loop_.posted_.run_all();
}
