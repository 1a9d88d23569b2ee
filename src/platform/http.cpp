#include "platform/http.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/http_limits.hpp"
#include "platform/text.hpp"

namespace varnelo::platform::http {
namespace {

constexpr std::string_view kTarget = "varnelo::platform::http";

#ifdef __APPLE__
constexpr const char* kLibraryName = "libcurl.4.dylib";
#else
constexpr const char* kLibraryName = "libcurl.so.4";
#endif

// The few libcurl entry points this layer calls, resolved once from the loaded library.
struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* handle) = nullptr;
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
  void (*easy_cleanup)(CURL* handle) = nullptr;
  void (*easy_reset)(CURL* handle) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
};

// The library's functions, or why the library or one of its functions is missing.
using LoadedCurl = Expected<CurlApi>;

template <typename Fn>
Status<> resolve(void* library, const char* name, Fn& slot) {
  void* symbol = dlsym(library, name);
  if (!symbol) return Error{fmt::format("libcurl ({}) has no function {}", kLibraryName, name)};
  slot = reinterpret_cast<Fn>(symbol);
  return Done{};
}

LoadedCurl load_curl() {
  // The handle is kept for the life of the process: libcurl is never unloaded.
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    return Error{fmt::format("could not load libcurl ({}): {}", kLibraryName, reason ? reason : "unknown error")};
  }
  CurlApi api;
  VARNELO_TRY(resolve(library, "curl_global_init", api.global_init));
  VARNELO_TRY(resolve(library, "curl_easy_init", api.easy_init));
  VARNELO_TRY(resolve(library, "curl_easy_setopt", api.easy_setopt));
  VARNELO_TRY(resolve(library, "curl_easy_perform", api.easy_perform));
  VARNELO_TRY(resolve(library, "curl_easy_getinfo", api.easy_getinfo));
  VARNELO_TRY(resolve(library, "curl_easy_cleanup", api.easy_cleanup));
  VARNELO_TRY(resolve(library, "curl_easy_reset", api.easy_reset));
  VARNELO_TRY(resolve(library, "curl_slist_append", api.slist_append));
  VARNELO_TRY(resolve(library, "curl_slist_free_all", api.slist_free_all));
  VARNELO_TRY(resolve(library, "curl_easy_strerror", api.easy_strerror));
  CURLcode init = api.global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return Error{fmt::format("could not initialise libcurl: {}", api.easy_strerror(init))};
  return api;
}

// Loaded on the first request only (a function-local static starts once, thread-safely);
// read-only afterwards.
const LoadedCurl& curl() {
  static const LoadedCurl loaded = load_curl();
  return loaded;
}

using text::ascii_iequal;

// RFC 9110 token characters, used by header names and methods.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || u == 0) return false;
  }
  return true;
}

bool has_control(std::string_view s, bool allow_tab) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(allow_tab && u == '\t')) || u == 0x7f) return true;
  }
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The address without its query and fragment, for the logs (a query may carry values).
std::string loggable_url(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// The reply body as it arrives, up to the request's cap: a body without end must fail the request,
// not exhaust memory (an exception must never unwind through libcurl's C frames).
struct BodySink {
  std::string* body = nullptr;
  std::size_t max_size = kMaxBodySize;
  bool too_large = false;
  bool out_of_memory = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (bytes > sink->max_size - std::min(sink->body->size(), sink->max_size)) {
    sink->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  try {
    sink->body->append(data, bytes);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
  return bytes;
}

// Keeps the headers of the last reply only: redirects and interim (1xx) replies each start
// a new block with their status line.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous value.
    if (!headers->empty()) {
      auto folded = trim_blanks(line);
      if (!folded.empty()) {
        headers->back().second.append(" ").append(folded);
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                          std::string(trim_blanks(line.substr(colon + 1))));
  }
  return size * count;
}

constexpr int kMaxRedirects = 10;

using Clock = std::chrono::steady_clock;

// When the whole reply must have arrived: the total limit from now, or the caller's deadline
// when that comes first.
Clock::time_point reply_deadline(const Request& request) {
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(request.limits.total_timeout_seconds);
  return request.deadline && *request.deadline < limit ? *request.deadline : limit;
}

std::string total_timeout_error(const Request& request) {
  return fmt::format("no complete reply within {} seconds ({}): the request was abandoned",
                     request.limits.total_timeout_seconds, http_limits::kHttpTotalTimeoutVar);
}

bool is_plain_http(std::string_view url) {
  const std::size_t sep = url.find("://");
  return sep != std::string_view::npos && ascii_iequal(url.substr(0, sep), "http");
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Scheme, host and port of an absolute address, lower-cased, the port filled in for http
// and https; nothing when the address does not read as scheme://host[:port] or names a user.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin origin;
  origin.scheme = ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) port.remove_prefix(1);
  if (host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  origin.host = ascii_lower(host);
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  origin.port = std::string(port);
  if (origin.port.empty()) {
    if (origin.scheme == "https") origin.port = "443";
    else if (origin.scheme == "http") origin.port = "80";
    else return std::nullopt;
  }
  return origin;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl()->slist_free_all(list); }
};

Status<> check_request(const Request& request) {
  if (!is_token(request.method)) {
    return Error{fmt::format("invalid HTTP method {}", text::debug_quote(request.method))};
  }
  if (request.url.find('\0') != std::string::npos || has_control(request.url, false) ||
      request.url.find(' ') != std::string::npos) {
    return Error{"invalid URL: it holds a blank or a control character"};
  }
  for (const auto& [name, value] : request.headers) {
    VARNELO_TRY(check_header(name, value));
  }
  if (request.sigv4) {
    const AwsSigV4& sig = *request.sigv4;
    if (sig.provider.empty() || has_control(sig.provider, false)) {
      return Error{"invalid AWS signature provider"};
    }
    // These end up in the Authorization header (the key id) or a C string (the secret).
    if (has_control(sig.access_key_id, false) || has_control(sig.secret_access_key, false)) {
      return Error{"invalid AWS credentials: they hold a control character"};
    }
  }
  return Done{};
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

Status<> check_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    return Error{fmt::format("invalid header name {}", text::debug_quote(name))};
  }
  if (has_control(value, true)) {
    return Error{fmt::format("invalid value for header {}: it holds a line break, NUL or another "
                       "control character",
                       name)};
  }
  return Done{};
}

Client::~Client() {
  if (handle_) curl()->easy_cleanup(static_cast<CURL*>(handle_));
}

Result send(const Request& request) {
  Client client;
  return client.send(request);
}

Result Client::send(const Request& request) {
  auto log = log::get(kTarget);
  if (auto checked = check_request(request); !checked) {
    log->debug("request to {} refused: {}", platform::log::lazy([&] { return loggable_url(request.url); }),
               checked.error().message);
    return checked.error();
  }
  const LoadedCurl& loaded = curl();
  if (!loaded) return loaded.error();
  const CurlApi& api = *loaded;

  // One handle for all requests keeps libcurl's connection cache.
  if (!handle_) handle_ = api.easy_init();
  if (!handle_) return Error{"could not create a libcurl handle"};
  CURL* h = static_cast<CURL*>(handle_);
  // On every way out the options go back to libcurl's defaults (the connections stay), so the
  // handle keeps no pointer into this request's buffers and the next one starts clean.
  struct ResetOnExit {
    const CurlApi& api;
    CURL* handle;
    ~ResetOnExit() { api.easy_reset(handle); }
  } reset_on_exit{api, h};

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* grown = api.slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" removes it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!append(line)) return Error{"out of memory building the request headers"};
  }

  Response response;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  CURLcode set = CURLE_OK;
  auto setopt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = api.easy_setopt(h, option, value);
  };
  setopt(CURLOPT_URL, request.url.c_str());
  setopt(CURLOPT_ERRORBUFFER, error_buffer.data());
  setopt(CURLOPT_NOSIGNAL, 1L);
  // Redirects are judged here, one at a time, before anything goes to their target.
  setopt(CURLOPT_FOLLOWLOCATION, 0L);
  setopt(CURLOPT_CONNECTTIMEOUT, request.limits.connect_timeout_seconds);
  setopt(CURLOPT_LOW_SPEED_LIMIT, 1L);
  setopt(CURLOPT_LOW_SPEED_TIME, request.limits.stall_timeout_seconds);
  setopt(CURLOPT_HTTPHEADER, list.get());
  BodySink body_sink{&response.body, request.max_body_size};
  setopt(CURLOPT_WRITEFUNCTION, &on_body);
  setopt(CURLOPT_WRITEDATA, static_cast<void*>(&body_sink));
  setopt(CURLOPT_HEADERFUNCTION, &on_header);
  setopt(CURLOPT_HEADERDATA, static_cast<void*>(&response.headers));
  if (request.method == "GET") {
    setopt(CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") setopt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    setopt(CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.sigv4) {
    setopt(CURLOPT_AWS_SIGV4, request.sigv4->provider.c_str());
    setopt(CURLOPT_USERNAME, request.sigv4->access_key_id.c_str());
    setopt(CURLOPT_PASSWORD, request.sigv4->secret_access_key.c_str());
  }
  // Plain http goes only to loopback (check_base_url): a proxy would carry the credentials in
  // clear text to another machine, so such a request never takes one.
  if (is_plain_http(request.url)) setopt(CURLOPT_PROXY, "");
  if (set != CURLE_OK) {
    return Error{fmt::format("could not set up the request: {}", api.easy_strerror(set))};
  }
  // Only http and https; older libcurl builds lack this option and keep their own safe
  // defaults.
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

  // One limit for the request and its redirects: the stall limit alone lets a server that
  // sends a byte now and then hold the run for ever.
  const Clock::time_point deadline = reply_deadline(request);
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    log->debug("{} {}", request.method, platform::log::lazy([&] { return loggable_url(url); }));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error{total_timeout_error(request)};
    if (api.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) != CURLE_OK) {
      return Error{"could not set up the request's time limit"};
    }
    response.body.clear();
    response.headers.clear();
    error_buffer[0] = '\0';
    CURLcode code = api.easy_perform(h);
    if (body_sink.too_large || body_sink.out_of_memory) {
      std::string error = body_sink.too_large
                              ? fmt::format("the reply body is larger than {} MiB: not read", request.max_body_size >> 20)
                              : std::string("out of memory reading the reply body");
      log->debug("request to {} failed: {}", loggable_url(url), error);
      return Error{error};
    }
    if (code != CURLE_OK) {
      std::string detail(error_buffer.data());
      std::string error = api.easy_strerror(code);
      if (!detail.empty() && detail != error) error += ": " + detail;
      // libcurl times out the connection, a stall and the whole transfer alike; only the
      // last one has been reached at the deadline (libcurl's clock may fire a little early).
      if (code == CURLE_OPERATION_TIMEDOUT && Clock::now() + std::chrono::milliseconds(100) >= deadline) {
        error = total_timeout_error(request);
      }
      log->debug("request to {} failed: {}", platform::log::lazy([&] { return loggable_url(url); }), error);
      return Error{error};
    }
    long status = 0;
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    log->debug("reply from {}: {}", platform::log::lazy([&] { return loggable_url(url); }), platform::log::lazy([&] { return status_text(response.status); }));

    char* location = nullptr;
    if (status < 300 || status > 399 || api.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return response;
    }
    std::string target(location);
    if (request.redirects == Redirects::none || request.sigv4) {
      response.redirect_url = std::move(target);
      return response;
    }
    if (!same_origin(url, target)) {
      log->debug("redirect from {} to another origin not followed", platform::log::lazy([&] { return loggable_url(url); }));
      return Error{fmt::format("the server answered with a redirect to {}, which is another scheme, "
                               "host or port: not followed, nothing was sent there",
                               text::escape_controls(target))};
    }
    // Only a GET goes on: a POST redirected as a GET without its body (301, 302, 303) would
    // take what that GET answers for the answer to the POST, and one repeated with its body
    // (307, 308) would be sent a second time.
    if (request.method != "GET") {
      log->debug("redirect of a {} to {} not followed", request.method,
                 platform::log::lazy([&] { return loggable_url(target); }));
      return Error{fmt::format("the server answered {} with a redirect to {}: a {} request is not redirected, "
                               "nothing was sent there",
                               status_text(response.status), text::escape_controls(target), request.method)};
    }
    if (redirects >= kMaxRedirects) {
      return Error{fmt::format("too many redirects (more than {})", kMaxRedirects)};
    }
    url = std::move(target);
    if (api.easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) {
      return Error{"could not set up the redirected request"};
    }
  }
}

bool same_origin(std::string_view a, std::string_view b) {
  auto first = origin_of(a);
  auto second = origin_of(b);
  return first && second && *first == *second;
}

std::optional<std::string> reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_text(int code) {
  return fmt::format("{} {}", code, reason_phrase(code).value_or("<unknown status code>"));
}

Status<> check_base_url(std::string_view url) {
  // The callers append paths to the base: a query or a fragment would swallow them.
  if (url.find_first_of("?#") != std::string_view::npos) {
    return Error{fmt::format("invalid base address {}: it must not hold a query (\"?\") or a fragment (\"#\")",
                       text::debug_quote(url))};
  }
  return check_address(url);
}

Status<> check_address(std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return Error{fmt::format("invalid base address {}: {}", text::debug_quote(url), why)};
  };
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return refuse("it must start with https://");
  std::string scheme;
  for (char c : url.substr(0, sep)) {
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (has_control(url, false) || url.find(' ') != std::string_view::npos) {
    return refuse("it holds a blank or a control character");
  }
  // No user part: "http://127.0.0.1@example.com" would reach example.com.
  if (authority.find_first_of("@\\") != std::string_view::npos) {
    return refuse("it must not hold a user name");
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return refuse("its IPv6 host has no closing bracket");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return refuse("it has text after the host");
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return refuse("its port is not a number");
    }
  }
  if (host.empty()) return refuse("it has no host");
  if (scheme == "https") return Done{};
  if (scheme == "http") {
    bool loopback = host == "127.0.0.1" || host == "[::1]" || ascii_iequal(host, "localhost");
    if (loopback) return Done{};
    return refuse("http is accepted only for 127.0.0.1, ::1 or localhost; use https");
  }
  return refuse("it must start with https://");
}

}  // namespace varnelo::platform::http
