#include "server/admin_handlers.h"

#include "backends/backends.h"
#include "common/console.h"
#include "server/token.h"

namespace http = boost::beast::http;

namespace {

Reply invalid_token() { return {http::status::bad_request, "Invalid token!"}; }

// Add and delete differ only in their log word and the registry operation.
// The empty address can never be a backend, so it is refused rather than
// answered "ok" for a change that cannot happen.
Handler registry_change(const std::string& token, std::string verb,
                        std::function<void(const std::string&)> change) {
  return [token, verb = std::move(verb), change = std::move(change)](const Form& form) -> Reply {
    if (!token_matches(token, form.first("token"))) return invalid_token();
    const std::string& address = form.first("backend");
    if (address.empty()) return {http::status::bad_request, "Missing backend address!"};
    console::log(verb + " backend=" + address + "\n");
    change(address);
    return {http::status::ok, "ok"};
  };
}

}  // namespace

Routes adminRoutes(const std::string& token, Backends& backends) {
  Routes routes;
  routes["/backend/list"] = [token, &backends](const Form& form) -> Reply {
    if (!token_matches(token, form.first("token"))) return invalid_token();
    return {http::status::ok, backends.GetBackendsInfo()};
  };
  routes["/backend/add"] =
      registry_change(token, "add", [&backends](const std::string& address) { backends.Add(address); });
  routes["/backend/delete"] = registry_change(
      token, "delete", [&backends](const std::string& address) { backends.Delete(address); });
  return routes;
}
