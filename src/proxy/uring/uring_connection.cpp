#include "proxy/uring/uring_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include "proxy/loop/receive_buffer_size.h"
#include "proxy/relay/relay_tuning.h"

namespace {

bool has_buffer(uint32_t flags) { return flags & IORING_CQE_F_BUFFER; }
uint16_t buffer_id(uint32_t flags) { return static_cast<uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT); }

}  // namespace

void UringConnection::accept(UniqueFd client, Registry& registry, UringLoop& loop,
                             const ProxySettings& settings) {
  auto* connection = new UringConnection(std::move(client), registry, loop, settings);
  connection->start();
  connection->retire();
}

UringConnection::UringConnection(UniqueFd client, Registry& registry, UringLoop& loop,
                                 const ProxySettings& settings)
    : ClientSession(std::move(client), registry, *this, loop.timers(), settings, &loop.access_log()), loop_(loop), place_(loop) {}

UringConnection::~UringConnection() {
  loop_.close_later(std::move(client_));
  loop_.close_later(std::move(backend_));
}

// Every completion names the connection, so it is freed only once the ring
// holds nothing of it.
bool UringConnection::let_go() {
  if (watch_.in_ring) {
    // The watch comes back once it is stopped, and this runs again.
    stop_watch();
    return false;
  }
  return !connect_.in_ring && !header_wait_.in_ring && !sides_[kToBackend].in_ring &&
         !sides_[kToClient].in_ring;
}

// The session's connect.

void UringConnection::start_connect(const SocketAddress& address) {
  connect_.in_ring = true;
  io_uring_prep_connect(loop_.ring().submission(connect_), backend_.get(), address.data(),
                        address.length);
}

void UringConnection::Connect::complete(int result, uint32_t) {
  in_ring = false;
  connection_.connect_done(-result);
  connection_.retire();
}

bool UringConnection::stop_connect() {
  if (!connect_.in_ring) return false;
  loop_.ring().submit_unwatched([this](io_uring_sqe* entry) { io_uring_prep_cancel(entry, &connect_, 0); });
  return true;
}

void UringConnection::post(std::function<void()> work) {
  loop_.post([this, work = std::move(work)] {
    work();
    retire();
  });
}

// The client while its PROXY header is read.

boost::system::error_code UringConnection::await_client() {
  header_wait_.in_ring = true;
  // An error or a hang-up is reported whatever the mask says.
  io_uring_prep_poll_add(loop_.ring().submission(header_wait_), client_.get(), POLLIN | POLLRDHUP);
  return {};
}

void UringConnection::HeaderWait::complete(int, uint32_t) {
  in_ring = false;
  connection_.client_readable();
  connection_.retire();
}

// The client while its backend is reached.

boost::system::error_code UringConnection::watch_client() {
  if (!watch_.in_ring) {
    watch_.in_ring = true;
    // An error or a hang-up is reported whatever the mask says.
    io_uring_prep_poll_add(loop_.ring().submission(watch_), client_.get(), POLLRDHUP);
  }
  return {};
}

// A client that sent bytes before its end of stream is relayed as soon as
// its backend answers, as any half-close is; until then it is followed.
void UringConnection::ClientWatch::complete(int result, uint32_t flags) {
  in_ring = flags & IORING_CQE_F_MORE;
  if (!in_ring) every_change = stopping = false;
  if (result > 0) {
    const bool reset = result & (POLLERR | POLLHUP);
    connection_.client_signalled(reset ? ClientSignal::kReset : ClientSignal::kEndOfStream);
    connection_.follow_client();
  }
  connection_.retire();
}

// Each change of the client is reported from now on, its end of stream
// first, at once.
void UringConnection::follow_client() {
  if (watch_.in_ring || !client_ || !reaching_backend()) return;
  watch_.in_ring = watch_.every_change = true;
  io_uring_prep_poll_multishot(loop_.ring().submission(watch_), client_.get(), POLLRDHUP);
}

void UringConnection::stop_following() {
  if (watch_.every_change) stop_watch();
}

void UringConnection::stop_watch() {
  if (watch_.stopping) return;
  watch_.stopping = true;
  loop_.ring().submit_unwatched([this](io_uring_sqe* entry) { io_uring_prep_cancel(entry, &watch_, 0); });
}

boost::system::error_code UringConnection::prepare_relay() {
  stop_following();
  return {};
}

void UringConnection::close_client() {
  // A watch holds its socket open after the descriptor is closed, until
  // the socket hangs up or the watch is stopped.
  if ((watch_.in_ring || header_wait_.in_ring) && client_) ::shutdown(client_.get(), SHUT_RDWR);
  stop_following();
  loop_.close_later(std::move(client_));
}

// The relay's operations.

void UringConnection::issue(TrafficDirection way, const Operation& operation) {
  Side& side = sides_[way];
  side.kind = operation.kind;
  io_uring_sqe* entry = nullptr;
  switch (operation.kind) {
    case Operation::Kind::kReceive:
      entry = loop_.ring().submission(side);
      io_uring_prep_recv(entry, source(way), nullptr, kReceiveBufferSize, 0);
      entry->flags |= IOSQE_BUFFER_SELECT;
      entry->buf_group = BufferRing::kGroup;
      // A source the last receive drained has nothing yet: waiting for it
      // first spares the kernel a receive that could only fail.
      if (side.source_drained) entry->ioprio |= IORING_RECVSEND_POLL_FIRST;
      break;
    case Operation::Kind::kSend:
      entry = loop_.ring().submission(side);
      io_uring_prep_send(entry, destination(way), operation.data, operation.length,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case Operation::Kind::kSendAll:
      entry = loop_.ring().submission(side);
      io_uring_prep_send(entry, destination(way), operation.data, operation.length,
                         MSG_WAITALL | MSG_NOSIGNAL);
      break;
    case Operation::Kind::kAwaitBuffers:
      loop_.wait_for_buffers(side);
      return;
    case Operation::Kind::kAwaitSource:
      io_uring_prep_poll_add(entry = loop_.ring().submission(side), source(way), POLLIN);
      break;
    case Operation::Kind::kAwaitSink:
      io_uring_prep_poll_add(entry = loop_.ring().submission(side), destination(way), POLLOUT);
      break;
  }
  side.in_ring = true;
}

void UringConnection::Side::complete(int result, uint32_t flags) {
  in_ring = false;
  OperationResult outcome{result};
  if (kind == Operation::Kind::kReceive) {
    if (has_buffer(flags)) {
      const uint16_t id = buffer_id(flags);
      outcome.buffer = {connection_.loop_.buffers().lend(id), id};
      outcome.has_buffer = true;
    }
    if (result > 0) source_drained = !(flags & IORING_CQE_F_SOCK_NONEMPTY);
  }
  connection_.deliver(way_, outcome);
}

void UringConnection::Side::buffers_back() { connection_.deliver(way_, {}); }

void UringConnection::deliver(TrafficDirection way, const OperationResult& result) {
  relay_->complete(way, result);
  retire();
}

bool UringConnection::cancel(TrafficDirection way) {
  Side& side = sides_[way];
  if (side.is_linked()) {
    side.unlink();  // waiting for buffers, with nothing in the ring
    return false;
  }
  if (!side.in_ring) return false;
  // Cancelled rather than ended by shutting the socket down: a read after
  // SHUT_RD sends the peer no window update, so a peer told the window was
  // full would wait out the closed socket's timeout instead of meeting its
  // reset.
  loop_.ring().submit_unwatched([&side](io_uring_sqe* entry) { io_uring_prep_cancel(entry, &side, 0); });
  return true;
}

void UringConnection::give_back(const ReceiveBuffer& buffer) { loop_.buffers().give_back(buffer.id); }

bool UringConnection::open_pipe(TrafficDirection way) {
  sides_[way].pump = SplicePump::open();
  return sides_[way].pump != nullptr;
}

void UringConnection::close_pipe(TrafficDirection way) { sides_[way].pump.reset(); }

PumpRun UringConnection::splice(TrafficDirection way) {
  return sides_[way].pump->run(source(way), destination(way), kBulkBudget);
}

void UringConnection::half_close(TrafficDirection way) { ::shutdown(destination(way), SHUT_WR); }
