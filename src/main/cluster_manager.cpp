#include "main/cluster_manager.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <ranges>

#include "common/console.h"

namespace {

constexpr std::string_view kFailurePrefix = "Can not get load balance backends from kivo: ";

// A list of host:port lines has no reason to come near this, while a small
// gzip answer could expand to gigabytes within the 2 seconds.
constexpr size_t kMaxBody = 64 << 20;

// What the callbacks learn while libcurl runs the exchange.
struct Exchange {
  CURL* handle = nullptr;
  std::string status;         // "404 Not Found" of the response being read
  bool in_headers = false;    // between a status line and its blank line
  bool location = false;      // that response named a place to go on to
  bool final_headers = false; // the response that counts has all its headers
  bool rejected = false;      // ... and its status is not 200
  const char* failure = nullptr;  // why a callback ended the transfer
  std::string body;
};

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix,
                            [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

// libcurl moves on by itself past informational responses and past any 3xx
// that names a Location, so only the response after those counts.
bool response_counts(long code, bool location) {
  bool interim = code >= 100 && code < 200;
  bool followed = code >= 300 && code < 400 && location;
  return !interim && !followed;
}

size_t read_header(Exchange& ex, std::string_view line) {
  if (ex.final_headers) return line.size();  // chunked trailers
  if (!ex.in_headers) {
    std::string_view status_line = without_line_end(line);
    size_t space = status_line.find(' ');
    ex.status = space == std::string_view::npos ? "" : status_line.substr(space + 1);
    ex.in_headers = true;
    ex.location = false;
  } else if (without_line_end(line).empty()) {
    ex.in_headers = false;
    long code = 0;
    curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &code);
    if (response_counts(code, ex.location)) {
      ex.final_headers = true;
      ex.rejected = code != 200;
      // Returning short aborts the transfer: the body of a refused list is
      // never read.
      if (ex.rejected) return 0;
    }
  } else if (starts_with_nocase(line, "location:")) {
    std::string_view value = without_line_end(line.substr(9));
    ex.location = value.find_first_not_of(" \t") != std::string_view::npos;
  }
  return line.size();
}

size_t read_body(Exchange& ex, std::string_view data) {
  if (data.size() > kMaxBody - ex.body.size()) {
    ex.failure = "response body larger than 64 MiB";
    return 0;
  }
  ex.body += data;
  return data.size();
}

// No exception may cross libcurl's C frames; a short count aborts the
// transfer. Only growing a string can throw here, for want of memory, and
// the body is given back before the message is made.
template <size_t (*read)(Exchange&, std::string_view)>
size_t guarded(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  try {
    return read(ex, std::string_view(data, size * count));
  } catch (...) {
    ex.failure = "out of memory";
    ex.body = std::string();
    return 0;
  }
}

// A status line is the server's own text, with no address to find the
// token in, so every occurrence goes. Erasing can join two halves into a new
// occurrence, so erase until none is left.
std::string without_any_token(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (size_t at; (at = text.find(token)) != std::string::npos;) text.erase(at, token.size());
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that a %XX at the start of `text` stands for.
std::optional<char> escaped_byte(std::string_view text) {
  if (text.size() < 3 || text[0] != '%' || hex_digit(text[1]) < 0 || hex_digit(text[2]) < 0) {
    return std::nullopt;
  }
  return static_cast<char>(hex_digit(text[1]) * 16 + hex_digit(text[2]));
}

// The length of a spelling of `token` at the start of `text`, each byte
// written as itself, as %XX, or (a space) as '+'; nothing when it is not
// spelled there. "%25" reads as one '%' or as three bytes, so every reading
// is followed, one token byte at a time.
std::optional<size_t> spelling_length(std::string_view text, std::string_view token) {
  std::vector<size_t> ends = {0};
  for (const char wanted : token) {
    std::vector<size_t> next;
    for (const size_t at : ends) {
      if (at < text.size() && (text[at] == wanted || (wanted == ' ' && text[at] == '+'))) {
        next.push_back(at + 1);
      }
      if (escaped_byte(text.substr(at)) == wanted) next.push_back(at + 3);
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    if (next.empty()) return std::nullopt;
    ends = std::move(next);
  }
  return ends.back();
}

// Reads the way an operator expects: `Get "<address>": <what failed>`.
std::string describe(std::string_view address, std::string_view failure) {
  return "Get \"" + std::string(address) + "\": " + std::string(failure);
}

// The address of the hop that failed, which after a redirect is not the one
// asked for.
std::string failed_address(CURL* handle, const std::string& request_url) {
  const char* url = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
  return url ? url : request_url;
}

std::nullopt_t fail(std::string_view description, const std::string& token, std::string_view line_end) {
  console::print(std::string(kFailurePrefix) + without_token_values(description, token) + std::string(line_end));
  return std::nullopt;
}

// libcurl ignores the upper-case HTTP_PROXY (a CGI request could set it
// through a Proxy header), yet operators set it like the other proxy
// variables. Handing it on under the lower-case name, only when that one is
// unset, lets libcurl pick the proxy per hop: an https redirect still goes
// through HTTPS_PROXY, and NO_PROXY still applies. Start-up runs alone here,
// so changing the environment races with nothing.
void honour_upper_case_http_proxy() {
  if (const char* proxy = std::getenv("HTTP_PROXY")) setenv("http_proxy", proxy, 0);
}

void configure(CURL* handle, CURLU* address, Exchange& ex, char* error) {
  curl_easy_setopt(handle, CURLOPT_CURLU, address);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  // HTTP/2 has no reason phrase, and a refused list is reported with the
  // status line as the server wrote it.
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // A proxy's answer to CONNECT is not the cluster manager's status.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, guarded<read_header>);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, guarded<read_body>);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
}

}  // namespace

std::optional<std::vector<std::string>> fetch_backends(const std::string& url, const std::string& token) {
  [[maybe_unused]] static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  honour_upper_case_http_proxy();

  std::string request_url = url + "?token=" + token;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> address(curl_url(), curl_url_cleanup);
  // Parsed here without libcurl's scheme guessing: an address that names no
  // scheme is refused rather than fetched over http.
  if (CURLUcode bad = curl_url_set(address.get(), CURLUPART_URL, request_url.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    return fail(describe(request_url, curl_url_strerror(bad)), token, "");
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  Exchange ex;
  ex.handle = handle.get();
  char error[CURL_ERROR_SIZE] = "";
  configure(handle.get(), address.get(), ex, error);

  CURLcode code = curl_easy_perform(handle.get());
  if (ex.rejected) return fail(without_any_token(ex.status, token), token, "\n");
  if (code != CURLE_OK) {
    const char* failure = ex.failure ? ex.failure : *error ? error : curl_easy_strerror(code);
    std::string description = describe(failed_address(handle.get(), request_url), failure);
    // Without a response the line stays open; a body that broke off ends it.
    return fail(description, token, ex.final_headers ? "\n" : "");
  }
  return split_backend_list(ex.body);
}

std::vector<std::string> split_backend_list(std::string_view body) {
  constexpr std::string_view kEdge = "\r\n ";
  size_t first = body.find_first_not_of(kEdge);
  if (first == std::string_view::npos) return {""};
  body = body.substr(first, body.find_last_not_of(kEdge) - first + 1);
  std::vector<std::string> list;
  for (size_t begin = 0;;) {
    const size_t end = body.find('\n', begin);
    list.emplace_back(body.substr(begin, end - begin));
    if (end == std::string_view::npos) return list;
    begin = end + 1;
  }
}

std::string without_token_values(std::string_view text, std::string_view token) {
  constexpr std::string_view kName = "token=";
  std::string out;
  for (size_t at; !token.empty() && (at = text.find(kName)) != std::string_view::npos;) {
    out += text.substr(0, at + kName.size());
    text.remove_prefix(at + kName.size());
    // "token=" followed by the token twice must not become "token=" and the
    // token.
    while (std::optional<size_t> length = spelling_length(text, token)) text.remove_prefix(*length);
  }
  return out += text;
}
