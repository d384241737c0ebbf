#include "proxy/proxy_service.h"

#include <optional>
#include <unistd.h>

#include "common/console.h"
#include "common/error_text.h"
#include "net/accept_loop.h"
#include "net/spawn.h"
#include "proxy/client_session.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void accept_clients(tcp::acceptor acceptor, Registry& registry) {
  auto executor = acceptor.get_executor();
  auto serve = [executor, &registry](tcp::socket client) {
    spawn(executor, serve_client(std::move(client), registry));
  };
  auto report = [](const boost::system::error_code& ec, std::optional<std::chrono::milliseconds>) {
    console::println({"Error occured accepting a connection", error_text(ec)});
  };
  spawn(executor, accept_loop(std::move(acceptor), serve, report));
}

}  // namespace

// Every loop accepts on the one listening socket, through a duplicate
// descriptor of its own: whichever loop is free takes the next client, and no
// connection has to cross threads.
void start_proxy(EventLoops& loops, tcp::acceptor listener, Registry& registry) {
  // Accepted connections inherit no-delay from the listener.
  boost::system::error_code ignored;
  listener.set_option(tcp::no_delay(true), ignored);
  const auto protocol = listener.local_endpoint(ignored).protocol();
  for (size_t i = 1; i < loops.all().size(); ++i) {
    accept_clients(tcp::acceptor(loops.all()[i], protocol, ::dup(listener.native_handle())),
                   registry);
  }
  accept_clients(std::move(listener), registry);
}
