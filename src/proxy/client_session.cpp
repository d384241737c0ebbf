#include "proxy/client_session.h"

#include <string>

#include "backends/registry.h"
#include "common/console.h"
#include "common/error_text.h"
#include "common/quote.h"
#include "common/task_count.h"
#include "net/connect.h"
#include "net/resource_exhaustion.h"
#include "net/socket_options.h"
#include "proxy/relay.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Why a client is turned away without a relay.
enum class Refusal {
  kNoBackendOnline,
  kLocalShortage,  // this host ran out of something; the backend is not to blame
};

std::string refusal_message(Refusal refusal, const ConnLease& lease, const error_code& ec) {
  switch (refusal) {
    case Refusal::kNoBackendOnline:
      return "Can not find available backend host!!!\n";
    case Refusal::kLocalShortage:
      return "Can not connect to backend(" + quote(lease.address()) +
             ") for a local reason, backend state unchanged: " + error_text(ec) + "\n";
  }
  return {};
}

// Every refusal ends here: the client is closed, then the operator is told
// why.
void refuse(tcp::socket& client, Refusal refusal, const ConnLease& lease = {},
            const error_code& ec = {}) {
  error_code ignored;
  client.close(ignored);
  console::print(refusal_message(refusal, lease, ec));
}

}  // namespace

asio::awaitable<void> serve_client(tcp::socket client, Registry& registry) {
  TaskCount task;
  for (;;) {
    ConnLease lease = registry.lease_least_loaded();
    if (!lease) {
      refuse(client, Refusal::kNoBackendOnline);
      co_return;
    }
    tcp::socket backend(client.get_executor());
    const error_code ec = co_await connect_backend(backend, lease.address());
    if (!ec) {
      set_no_delay(backend);
      start_relay(std::move(client), std::move(backend), std::move(lease));
      co_return;
    }
    if (is_resource_exhaustion(ec)) {
      refuse(client, Refusal::kLocalShortage, lease, ec);
      co_return;
    }
    console::print("Can not connect to backend(" + quote(lease.address()) +
                   "), set backend state to failed!\n");
    registry.set_state(lease.address(), BackendState::kFailed);
  }
}
