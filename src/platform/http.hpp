#pragma once
// Blocking HTTP(S) requests over libcurl, which is loaded with dlopen on the first request so
// that commands that never talk to a server do not pay for loading it. Proxies come from the
// environment and certificates from the system store. Every request carries credentials, so
// a redirect is followed only to the same scheme, host and port (or not at all, see
// Redirects), and only by a GET. The connection must stand within a connect time-out, a
// stalled transfer is abandoned, and so is a request without its whole reply within the total
// limit (Request::limits). Header values are checked before anything is sent; headers are
// never logged. A plain-http request (only ever to loopback) never goes through a proxy.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"
#include "platform/http_limits.hpp"

namespace varnelo::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply body larger than this fails the request ("the reply body is larger than 64 MiB").
inline constexpr std::size_t kMaxBodySize = std::size_t{64} << 20;

// AWS Signature Version 4, computed by libcurl over the final request.
struct AwsSigV4 {
  std::string provider;           // e.g. "aws:amz:us-east-1:ce" (provider1:provider2:region:service)
  std::string access_key_id;
  std::string secret_access_key;  // secret: used only for signing, never logged
};

// What a redirect reply leads to.
enum class Redirects {
  // A GET follows it (at most 10 times) only to the same scheme, host and port, so a token
  // never reaches another machine or travels in clear text; any other target is an error
  // naming it, and nothing is sent there. Any other method follows none: its redirect is an
  // error naming the target, since going on would drop or resend its body, and what answers
  // there is not the answer to what was sent.
  same_origin,
  // Never followed: the 3xx reply is the response, its target in `redirect_url`. Signed
  // requests always take this: their signature and session token must go nowhere else.
  none,
};

struct Request {
  std::string method = "GET";    // "GET", "POST", or another token sent as it stands
  std::string url;
  Headers headers;               // sent in this order after libcurl's own (Host, Accept)
  std::string body;              // sent byte for byte for every method but GET
  std::optional<AwsSigV4> sigv4;
  Redirects redirects = Redirects::same_origin;
  // A reply body larger than this fails the request; whole mebibytes.
  std::size_t max_body_size = kMaxBodySize;
  // The connect, stall and total time limits (the caller's settings; defaults otherwise).
  http_limits::Limits limits = {};
  // When given, the request is abandoned at this time even before its own total limit, so
  // that a read made of several requests (the pages of a list) keeps to one limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct Response {
  int status = 0;
  std::string body;  // raw bytes
  Headers headers;   // of the final reply (after redirects), names as the server sent them
  // The absolute target of a redirect reply that was not followed (Redirects::none).
  std::optional<std::string> redirect_url;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// A reply (any status), or the reason there is none: a refused request (nothing was sent),
// libcurl that could not be loaded, or a transport failure.
using Result = Expected<Response>;

// Sends requests one after another over one libcurl handle, so that requests to the same
// server reuse its connection (and TLS session) instead of opening a new one each. Every
// request starts from a clean setup: nothing of one request's options carries over.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the whole reply.
  Result send(const Request& request);

 private:
  void* handle_ = nullptr;  // the libcurl handle, made on the first request
};

// Sends the request on a handle of its own and waits for the whole reply.
Result send(const Request& request);

// True when both absolute addresses have the same scheme, host and port (a missing port is
// the scheme's default; scheme and host compared without regard to ASCII case). An address
// with a user name, or one that does not read as scheme://host, matches nothing.
bool same_origin(std::string_view a, std::string_view b);

// The standard reason phrase of a status code ("Not Found" for 404); absent for codes that
// have none (599).
std::optional<std::string> reason_phrase(int code);

// "404 Not Found", or "599 <unknown status code>" for a code without a phrase.
std::string status_text(int code);

// Checks a base address taken from the settings or the environment: it must be https, or
// http with a loopback host (127.0.0.1, ::1, localhost), so no key travels in clear text, and
// hold no query or fragment, which would change what the appended paths ask for.
// Gives Done when the address is acceptable, else the error.
Status<> check_base_url(std::string_view url);

// The same check of scheme and host for a whole address, whose query is its own.
Status<> check_address(std::string_view url);

// The reason a header name or value cannot be sent (a value holding CR, LF, NUL or another
// control character would split or corrupt the request); Done when it is valid. The text
// names the header, never its value.
Status<> check_header(std::string_view name, std::string_view value);

}  // namespace varnelo::platform::http
