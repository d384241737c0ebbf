#include "proxy/uring_loop.h"

#include "common/console.h"
#include "common/error_text.h"
#include "common/proxy_counters.h"
#include "proxy/uring_connection.h"

namespace {

boost::system::error_code system_error(int error) {
  return {error, boost::system::system_category()};
}

}  // namespace

UringLoop::UringLoop(UniqueFd listener, Registry& registry)
    : registry_(registry), acceptor_(*this, std::move(listener)) {}

void UringLoop::run() {
  acceptor_.arm();
  wakeup_.arm();
  for (;;) {
    ring_.run_turn();
    retry_waiting_receives();
  }
}

void UringLoop::close_later(UniqueFd fd) {
  if (fd) io_uring_prep_close(ring_.unwatched_submission(), fd.release());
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
    waiter.retry_receive();
  }
}

// One accept at a time, armed again from its completion, which costs no
// system call of its own. A multishot accept would save that submission, but
// when no descriptor can be had it posts no completion and stays silent even
// after descriptors are free again, so the loop would never accept again.
void UringLoop::Acceptor::arm() {
  io_uring_prep_accept(loop_.ring_.submission(*this), listener_.get(), nullptr, nullptr,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void UringLoop::Acceptor::complete(int result, uint32_t) {
  if (result >= 0) {
    proxy_counters().add(kClientsAccepted, 1);
    backoff_.reset();
    arm();
    // Accepted connections inherit no-delay from the listener.
    (new UringConnection(UniqueFd(result), loop_.registry_, loop_))->start();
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
  pause_.length.tv_sec = pause->count() / 1000;
  pause_.length.tv_nsec = (pause->count() % 1000) * 1000000;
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
