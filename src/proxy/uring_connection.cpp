/*
 * Runs a connection's io_uring side: the connect goes into the loop's ring with the connection
 * itself as its completion, and once the session moves on both relay directions start over the
 * same two sockets.
 */
#include "proxy/uring_connection.h"

UringConnection::UringConnection(UniqueFd client, Registry& registry, UringLoop& loop)
    : ClientSession(std::move(client), registry), loop_(loop) {}

UringConnection::~UringConnection() {
  loop_.close_later(std::move(client_));
  loop_.close_later(std::move(backend_));
}

void UringConnection::start_connect(const SocketAddress& address) {
  io_uring_prep_connect(loop_.ring().submission(*this), backend_.get(), address.data(),
                        address.length);
}

// The ring reports failure as a negated errno, so connect_done gets it positive, and zero on
// success.
void UringConnection::complete(int result, uint32_t) { connect_done(-result); }

void UringConnection::post(std::function<void()> work) { loop_.post(std::move(work)); }

void UringConnection::start_relay() {
  to_backend_.emplace(*this, loop_, client_.get(), backend_.get(), lease_.traffic(), kToBackend);
  to_client_.emplace(*this, loop_, backend_.get(), client_.get(), lease_.traffic(), kToClient);
  to_backend_->start();
  to_client_->start();
}
