#include "proxy/uring/uring_loop.h"

#include <utility>

#include <algorithm>
#include <bit>
#include <sys/resource.h>

#include "common/console.h"
#include "common/error_text.h"
#include "common/proxy_counters.h"
#include "proxy/loop/descriptor_room.h"

namespace {

boost::system::error_code system_error(int error) {
  return {error, boost::system::system_category()};
}

}  // namespace

size_t locked_bytes(RingSize size, size_t loops) {
  return (size.locked_bytes() + BufferRing::kLockedBytes) * loops;
}

RingSize ring_size_for(size_t connections, std::optional<size_t> locked_budget) {
  const size_t wanted =
      std::clamp<size_t>(connections * UringLoop::kCompletionsPerConnection + UringLoop::kLoopCompletions,
                         RingSize::kFewestCompletions, RingSize::kMostCompletions);
  RingSize size = RingSize::with_completions(static_cast<unsigned>(std::bit_ceil(wanted)));
  while (locked_budget && size.completions > RingSize::kFewestCompletions &&
         locked_bytes(size, 1) > *locked_budget) {
    size = RingSize::with_completions(size.completions / 2);
  }
  return size;
}

RingSize ring_size_for_loops(size_t loops) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // A relay holds two descriptors: this is twice a loop's even share of
  // them, since the kernel spreads clients over the loops only about evenly.
  const size_t connections = static_cast<size_t>(files.rlim_cur) / loops;
  rlimit locked{};
  getrlimit(RLIMIT_MEMLOCK, &locked);
  std::optional<size_t> budget;
  if (locked.rlim_cur != RLIM_INFINITY && !may_lock_any_amount()) budget = locked.rlim_cur / loops;
  return ring_size_for(connections, budget);
}

UringLoop::UringLoop(UniqueFd listener, std::unique_ptr<UringRings> rings, const LogStream* access_log)
    : rings_(std::move(rings)),
      ring_(rings_->ring),
      buffers_(rings_->buffers),
      access_log_(access_log, timers_),
      acceptor_(*this, std::move(listener)),
      max_places_((ring_.completion_capacity() - kLoopCompletions) / kCompletionsPerConnection) {
  ring_.enable();
}

void UringLoop::run(AcceptHandler accepted) {
  accepted_ = std::move(accepted);
  acceptor_.arm();
  wakeup_.arm();
  for (;;) {
    ring_.submit_and_wait(wait_for_timers());
    // Before the completions, so that whatever they schedule counts from now.
    timers_.advance(TimerWheel::Clock::now());
    ring_.dispatch();
    retry_waiting_receives();
    start_handed_clients();
    access_log_.flush();
  }
}

std::optional<std::chrono::nanoseconds> UringLoop::wait_for_timers() {
  const std::optional<TimerWheel::Clock::time_point> due = timers_.next_due();
  if (!due) return std::nullopt;
  return std::max(std::chrono::nanoseconds(0), *due - TimerWheel::Clock::now());
}

void UringLoop::close_later(UniqueFd fd) {
  if (!fd) return;
  ring_.submit_unwatched([&fd](io_uring_sqe* entry) { io_uring_prep_close(entry, fd.release()); });
}

void UringLoop::hand_in(std::shared_ptr<HandedClient> client) {
  post([this, client] {
    handed_in_.push_back(client);
    start_handed_clients();
  });
}

void UringLoop::start_handed_clients() {
  while (!handed_in_.empty() && has_room()) {
    // Counted as open until its session counts it.
    const std::shared_ptr<HandedClient> client = std::move(handed_in_.front());
    handed_in_.pop_front();
    accepted_(client->take());
  }
}

void UringLoop::retry_waiting_receives() {
  if (waiting_for_buffers_.empty()) return;
  buffers_.grow();
  // Each receive goes back into the ring; one that again finds no buffer
  // waits again, until sends in flight have handed theirs back.
  auto waiting = std::move(waiting_for_buffers_);
  while (!waiting.empty()) {
    BufferWaiter& waiter = waiting.front();
    waiting.pop_front();
    waiter.buffers_back();
  }
}

UringLoop::Place::Place(UringLoop& loop) : loop_(loop) { ++loop_.places_; }

UringLoop::Place::~Place() {
  --loop_.places_;
  loop_.acceptor_.arm();
}

// One accept at a time, armed again from its completion, which costs no
// system call of its own. A multishot accept would save that submission, but
// when no descriptor can be had it posts no completion and stays silent even
// after descriptors are free again, so the loop would never accept again.
void UringLoop::Acceptor::arm() {
  if (stopped_) {
    loop_.close_later(std::move(listener_));
    accepting_.store(false, std::memory_order_release);
    return;
  }
  if (armed_ || pausing_ || !loop_.has_room()) return;
  if (!room_for_another_connection()) {
    pause_for(kNoRoomPause);
    return;
  }
  armed_ = true;
  io_uring_prep_accept(loop_.ring_.submission(*this), listener_.get(), nullptr, nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// The accept or the pause under way comes back, and arm() then closes the
// listener.
void UringLoop::Acceptor::stop() {
  stopped_ = true;
  if (armed_ || pausing_) {
    Completion* under_way = armed_ ? static_cast<Completion*>(this) : &pause_;
    loop_.ring_.submit_unwatched([under_way](io_uring_sqe* entry) { io_uring_prep_cancel(entry, under_way, 0); });
    return;
  }
  arm();
}

// A new accept tries the listener's queue before it waits. An accept that
// has a client already when the cancel comes completes as usual.
void UringLoop::Acceptor::look_again() {
  if (!armed_ || stopped_ || looking_again_) return;
  looking_again_ = true;
  loop_.ring_.submit_unwatched([this](io_uring_sqe* entry) { io_uring_prep_cancel(entry, this, 0); });
}

void UringLoop::Acceptor::complete(int result, uint32_t) {
  armed_ = false;
  if (std::exchange(looking_again_, false) && result == -ECANCELED && !stopped_) {
    arm();
    return;
  }
  if (result < 0 && stopped_) {
    arm();
    return;
  }
  if (result >= 0) {
    proxy_counters().add(kClientsAccepted, 1);
    backoff_.reset();
    arm();
    // Accepted connections inherit no-delay from the listener.
    UniqueFd client(result);
    if (!hand_to_another_loop(client)) loop_.accepted_(std::move(client));
    return;
  }
  proxy_counters().add(kAcceptErrors, 1);
  const boost::system::error_code error = system_error(-result);
  console::println({"Error occured accepting a connection", error_text(error)});
  const std::optional<std::chrono::milliseconds> pause = backoff_.after_error(error);
  if (!pause) {
    arm();
    return;
  }
  pause_for(*pause);
}

void UringLoop::Acceptor::pause_for(std::chrono::milliseconds length) {
  pausing_ = true;
  pause_.length.tv_sec = length.count() / 1000;
  pause_.length.tv_nsec = (length.count() % 1000) * 1000000;
  io_uring_prep_timeout(loop_.ring_.submission(pause_), &pause_.length, 0, 0);
}

void UringLoop::Wakeup::arm() {
  io_uring_prep_read(loop_.ring_.submission(*this), loop_.posted_.wake_fd(), &count_,
                     sizeof count_, 0);
}

void UringLoop::Wakeup::complete(int, uint32_t) {
  arm();
  loop_.posted_.run_all();
}
