#include "admin/handlers.h"

#include "backends/registry.h"
#include "common/console.h"
#include "admin/token.h"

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

Routes admin_routes(const std::string& token, Registry& registry) {
  Routes routes;
  routes["/backend/list"] = [token, &registry](const Form& form) -> Reply {
    if (!token_matches(token, form.first("token"))) return invalid_token();
    return {http::status::ok, registry.to_json()};
  };
  routes["/backend/add"] =
      registry_change(token, "add", [&registry](const std::string& address) { registry.add(address); });
  routes["/backend/delete"] = registry_change(
      token, "delete", [&registry](const std::string& address) { registry.remove(address); });
  return routes;
}
