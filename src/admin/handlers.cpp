#include "admin/handlers.h"

#include <charconv>
#include <memory>
#include <optional>

#include "admin/backend_controls_form.h"
#include "admin/metrics_gather.h"
#include "admin/metrics_text.h"
#include "admin/page_figures.h"
#include "admin/status_page.h"
#include "admin/token.h"
#include "backends/registry.h"
#include "common/console.h"

namespace http = boost::beast::http;

namespace {

Reply invalid_token() {
  Reply reply{http::status::bad_request, "Invalid token!"};
  reply.token = TokenCheck::kWrong;
  return reply;
}

// The token as a form value, or as a bearer token as Prometheus and the
// status page send it.
bool token_given(const std::string& token, const HandlerRequest& request) {
  return token_matches(token, request.form.first("token")) ||
         token_matches(token, bearer_token(request.authorization));
}

// A handler behind the token: `serve` runs only when the request carries it.
Handler guarded(const std::string& token, Handler serve) {
  return [token, serve = std::move(serve)](const HandlerRequest& request) -> Reply {
    if (!token_given(token, request)) return invalid_token();
    Reply reply = serve(request);
    reply.token = TokenCheck::kRight;
    return reply;
  };
}

// A change is logged as it is made.
Reply logged_ok(const std::string& line) {
  console::log(line + "\n");
  return {http::status::ok, "ok"};
}

using BackendChange = std::function<Reply(const std::string& address, const Form& form)>;

// A change to one backend. The empty address can never be a backend, so it
// is refused rather than answered "ok" for a change that cannot happen.
Handler backend_change(const std::string& token, BackendChange change) {
  return guarded(token, [change = std::move(change)](const HandlerRequest& request) -> Reply {
    const std::string& address = request.form.first("backend");
    if (address.empty()) return {http::status::bad_request, "Missing backend address!"};
    return change(address, request.form);
  });
}

Reply add_backend(Registry& registry, const std::string& address, const Form& form) {
  const std::string* weight_text = form.find("weight");
  const std::optional<int64_t> weight = weight_text ? parse_weight(*weight_text) : 1;
  if (!weight) return {http::status::bad_request, "Invalid weight!"};
  Reply reply = logged_ok("add backend=" + address + (weight_text ? " weight=" + *weight_text : ""));
  registry.add(address, *weight);
  return reply;
}

// A present backend's state (ready or drain) and weight.
Reply control_backend(Registry& registry, const std::string& address, const Form& form) {
  const ControlsReading reading = read_controls(form);
  if (!reading.error.empty()) return {http::status::bad_request, std::string(reading.error)};
  if (reading.note.empty()) return {http::status::bad_request, "Missing state or weight!"};
  if (!registry.control(address, reading.controls)) return {http::status::not_found, "No such backend!"};
  return logged_ok("state backend=" + address + reading.note);
}

MetricsSnapshot snapshot_of(const Registry& registry, const AdminRequestCounts& requests,
                            const BuildInfo& build) {
  MetricsSnapshot snapshot = gather_metrics(requests, build);
  snapshot.connection_cap = registry.cap_figures();
  snapshot.backend_controls_used = registry.controls_used();
  return snapshot;
}

BackendPages backend_pages(const Registry& registry) {
  return [&registry](std::string_view after, size_t limit) {
    return registry.metrics_after(after, limit);
  };
}

// The metrics text, written as it is made, the backends' figures read from
// the registry a page at a time.
Handler metrics_handler(const std::string& token, const Registry& registry,
                        const AdminRequestCounts& requests, BuildInfo build) {
  return guarded(token, [&registry, &requests, build = std::move(build)](const HandlerRequest&) -> Reply {
    auto text = std::make_shared<MetricsText>(backend_pages(registry),
                                              snapshot_of(registry, requests, build));
    return {http::status::ok, "", kMetricsContentType, {}, [text] { return text->next(); }};
  });
}

std::optional<uint64_t> parse_snapshot_number(const std::string& text) {
  uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The status page's figures, as the metrics are written; with since= only
// the backends that changed since that snapshot.
Handler page_figures_handler(const std::string& token, const Registry& registry,
                             const AdminRequestCounts& requests, BuildInfo build) {
  auto changes = std::make_shared<FigureChanges>();
  return guarded(token, [&registry, &requests, build = std::move(build),
                         changes](const HandlerRequest& request) -> Reply {
    const std::string* since_text = request.form.find("since");
    std::optional<uint64_t> since = since_text ? parse_snapshot_number(*since_text) : 0;
    if (!since) return {http::status::bad_request, "Invalid since!"};
    MetricsSnapshot snapshot = snapshot_of(registry, requests, build);
    auto figures = std::make_shared<PageFigures>(
        since_text ? page_figures_since(backend_pages(registry), snapshot, changes, *since,
                                        registry.size())
                   : page_figures(backend_pages(registry), snapshot));
    return {http::status::ok, "", kJsonType, {}, [figures] { return figures->next(); }};
  });
}

// The recent past of the process and of each backend, for the status page's
// graphs, written as the metrics are.
Handler history_handler(const std::string& token, const Registry& registry,
                        const ProcessHistory& process) {
  return guarded(token, [&registry, &process](const HandlerRequest&) -> Reply {
    auto text = std::make_shared<HistoryText>(history_text(
        [&registry](std::string_view after, size_t limit) {
          return registry.history_after(after, limit);
        },
        process));
    return {http::status::ok, "", kJsonType, {}, [text] { return text->next(); }};
  });
}

}  // namespace

Routes admin_routes(const std::string& token, Registry& registry,
                    const AdminRequestCounts& requests, const ProcessHistory& history,
                    BuildInfo build) {
  Routes routes;
  routes["/backend/list"] = guarded(token, [&registry](const HandlerRequest&) -> Reply {
    return {http::status::ok, registry.to_json()};
  });
  routes["/backend/add"] = backend_change(token, [&registry](const std::string& address, const Form& form) {
    return add_backend(registry, address, form);
  });
  routes["/backend/delete"] = backend_change(token, [&registry](const std::string& address, const Form&) {
    Reply reply = logged_ok("delete backend=" + address);
    registry.remove(address);
    return reply;
  });
  routes["/backend/state"] = backend_change(token, [&registry](const std::string& address, const Form& form) {
    return control_backend(registry, address, form);
  });
  routes["/metrics"] = metrics_handler(token, registry, requests, build);
  routes["/status/figures"] = page_figures_handler(token, registry, requests, std::move(build));
  routes["/status/history"] = history_handler(token, registry, history);
  add_status_page(routes);
  return routes;
}
