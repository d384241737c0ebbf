#include "admin/status_page.h"

#include "admin/status_page_files.h"

namespace http = boost::beast::http;

namespace {

// The page runs only its own script and style, talks only to this service,
// cannot be framed and cannot submit a form anywhere, so the token typed
// into it can go nowhere else and no backend name can become code.
constexpr HeaderField kPageHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-cache"},
};

Handler file(std::string_view bytes, std::string_view content_type) {
  return [bytes, content_type](const HandlerRequest&) -> Reply {
    return {http::status::ok, std::string(bytes), content_type, kPageHeaders};
  };
}

}  // namespace

void add_status_page(Routes& routes) {
  routes["/status"] = file(kStatusPageHtml, "text/html; charset=utf-8");
  routes["/status.css"] = file(kStatusPageCss, "text/css; charset=utf-8");
  routes["/status.js"] = file(kStatusPageJs, "text/javascript; charset=utf-8");
  routes["/favicon.svg"] = file(kFaviconSvg, "image/svg+xml");
}
