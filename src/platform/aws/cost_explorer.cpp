/*
 * Sends signed GetCostAndUsage POST requests to AWS Cost Explorer and turns each reply into parsed
 * JSON or an error text. load_config picks the endpoint from two environment variables, checks it,
 * and pairs it with credentials from load_credentials; client_new adds a real sleep;
 * get_cost_and_usage then loops over attempts on one http::Client. A reply outside 2xx and 3xx
 * goes through service_error, which takes a bare code and message from the JSON body or the
 * x-amzn-ErrorType header, and is_retryable together with max_retries decides whether to wait and
 * resend. Redirects are never followed.
 */
#include "platform/aws/cost_explorer.hpp"

#include <array>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace varnelo::platform::aws {
namespace {

using env::non_empty;

// The same target as in credentials.cpp, so the credential and request logs share one logger name.
constexpr std::string_view kTarget = "varnelo::platform::aws";

// The error codes the standard clients treat as throttling (Cost Explorer itself answers
// LimitExceededException when called too often) or as passing faults.
constexpr std::array<std::string_view, 18> kRetryableCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
    "RequestTimeout",
    "RequestTimeoutException",
    "InternalError",
    "InternalFailure",
};

// `code` drives the retry decision in is_retryable; `text` is what the caller and the logs see.
struct ServiceError {
  std::string code;  // without the "namespace#" prefix
  std::string text;
};

// "com.amazon.coral.service#ExpiredTokenException" and the header form
// "ThrottlingException:http://internal..." both become the bare code.
std::string bare_code(std::string code) {
  // Only the part after the last '#' stays, then everything from the first ':' goes: "a.b#X:y"
  // becomes "X".
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  if (auto colon = code.find(':'); colon != std::string::npos) code.erase(colon);
  return std::string(text::trim(code));
}

// Gives the first of `keys` that holds a string, else empty; a non-object body, including the
// discarded value of a failed parse, has no members.
std::string string_member(const nlohmann::json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return {};
  for (const char* key : keys) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

ServiceError service_error(const http::Response& response) {
  // Parsing without exceptions: a body that is not JSON becomes a discarded value instead of
  // throwing.
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  std::string code = string_member(body, {"__type", "code", "Code"});
  // The header is consulted only when the body names no code.
  if (code.empty()) code = response.header("x-amzn-ErrorType").value_or("");
  code = bare_code(code);
  std::string message = string_member(body, {"message", "Message", "errorMessage"});
  ServiceError error{code, {}};
  // Example: code "ThrottlingException" with message "Rate exceeded" gives "ThrottlingException:
  // Rate exceeded"; with neither, the status and an excerpt of the raw body are shown instead.
  if (!code.empty() && !message.empty()) {
    error.text = fmt::format("{}: {}", code, message);
  } else if (!code.empty()) {
    error.text = code;
  } else if (!message.empty()) {
    error.text = fmt::format("AWS Cost Explorer answered {}: {}",
                             http::status_text(response.status), message);
  } else {
    std::string shown = text::excerpt(text::trim(text::decode_lossy(response.body)));
    error.text = fmt::format("AWS Cost Explorer answered {}", http::status_text(response.status));
    if (!shown.empty()) error.text += ": " + shown;
  }
  // The service's words end up in a log line on the terminal.
  error.text = text::escape_controls(error.text);
  return error;
}

bool is_retryable(int status, const std::string& code) {
  // 429 and every 5xx are retried whatever the code; otherwise the bare code must match the list
  // exactly, so a 400 "ThrottlingException" is retried and a 400 "ValidationException" is not.
  if (status == 429 || (status >= 500 && status <= 599)) return true;
  for (std::string_view retryable : kRetryableCodes) {
    if (code == retryable) return true;
  }
  return false;
}

// libcurl signs the path as it stands and the query unsorted, which AWS does not accept
// ("SignatureDoesNotMatch"); only the bare address or "/" signs correctly.
Status<> check_endpoint_path(std::string_view endpoint) {
  const std::size_t sep = endpoint.find("://");
  // Without "://" the whole string is read as host and what follows.
  std::string_view rest = sep == std::string_view::npos ? endpoint : endpoint.substr(sep + 3);
  std::size_t after_host = rest.find_first_of("/?#");
  if (after_host == std::string_view::npos) return Done{};
  std::string_view tail = rest.substr(after_host);
  if (tail.find('?') != std::string_view::npos) {
    return Error{fmt::format("the endpoint {} holds a query; give the address alone, like https://ce.example.com",
                             text::debug_quote(endpoint))};
  }
  // The fragment is dropped before the path is compared.
  std::string_view path = tail.substr(0, tail.find('#'));
  if (!path.empty() && path != "/") {
    return Error{fmt::format("the endpoint {} holds the path {}; only \"/\" can be signed, give the address alone",
                             text::debug_quote(endpoint), text::debug_quote(path))};
  }
  return Done{};
}

}  // namespace

ConfigResult load_config(const http_limits::Limits& limits, const env::Lookup& env) {
  std::string endpoint = kCostExplorerEndpoint;
  // The first non-empty variable wins; one that is set but fails a check is an error, not a reason
  // to try the next.
  for (const char* variable : {"AWS_ENDPOINT_URL_COST_EXPLORER", "AWS_ENDPOINT_URL"}) {
    if (auto given = non_empty(env, variable)) {
      if (auto checked = http::check_address(*given); !checked) {
        return Error{fmt::format("{}: {}", variable, checked.error().message)};
      }
      if (auto checked = check_endpoint_path(*given); !checked) {
        return Error{fmt::format("{}: {}", variable, checked.error().message)};
      }
      endpoint = *given;
      break;
    }
  }
  // Credentials are looked for only once the endpoint has passed its checks.
  CredentialsResult credentials = load_credentials(env, limits);
  if (!credentials) return std::move(credentials).error();
  log::get(kTarget)->debug("AWS Cost Explorer endpoint {}", endpoint);
  return Config{std::move(*credentials), std::move(endpoint), limits};
}

Client client_new(Config config) {
  Client client;
  client.config = std::move(config);
  // Only clients built here sleep; a Client with an empty `sleep` retries at once.
  client.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
  return client;
}

JsonResult get_cost_and_usage(const Client& client, const nlohmann::json& request) {
  auto log = log::get(kTarget);
  const Credentials& credentials = client.config.credentials;
  http::Request post;
  post.method = "POST";
  post.url = client.config.endpoint;
  post.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                  {"X-Amz-Target", "AWSInsightsIndexService.GetCostAndUsage"}};
  // libcurl signs every header it is given, the session token included.
  if (credentials.session_token) {
    post.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  }
  // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of throwing.
  post.body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  post.sigv4 = http::AwsSigV4{kCostExplorerSigV4, credentials.access_key_id,
                              credentials.secret_access_key};
  // A 3xx therefore comes back as an ordinary response and is turned into an error below.
  post.redirects = http::Redirects::none;
  post.limits = client.config.limits;

  http::Client connection;  // retries reuse the connection
  // Attempts count from 0, so max_retries 3 allows four sends in all.
  for (int attempt = 0;; ++attempt) {
    log->info("GetCostAndUsage request to {}", client.config.endpoint);
    http::Result sent = connection.send(post);
    // A transport failure ends the call at once; only service replies are retried.
    if (!sent) {
      return Error{fmt::format("AWS Cost Explorer request failed: {}", sent.error().message)};
    }
    const http::Response& response = *sent;
    // The reply of another address would not be the answer to this signed request.
    if (response.status >= 300 && response.status <= 399) {
      if (!response.redirect_url) {
        return Error{fmt::format("the endpoint answered with a redirect ({}) without a target",
                                 http::status_text(response.status))};
      }
      return Error{fmt::format("the endpoint answered with a redirect to {}",
                               text::escape_controls(*response.redirect_url))};
    }
    if (response.status >= 200 && response.status <= 299) {
      // A 2xx body that is not JSON is an error and is not retried.
      auto value = nlohmann::json::parse(response.body, nullptr, false);
      if (value.is_discarded()) {
        return Error{"AWS Cost Explorer answered with a body that is not JSON"};
      }
      return JsonResult{std::move(value)};
    }
    ServiceError error = service_error(response);
    // Example: a 503 on attempt 3 with max_retries 3 is returned as an error rather than retried.
    if (attempt >= client.max_retries || !is_retryable(response.status, error.code)) {
      log->debug("GetCostAndUsage failed: {}", error.text);
      return Error{error.text};
    }
    // The wait doubles per attempt: 100 ms, 200 ms, 400 ms for attempts 0, 1, 2.
    std::chrono::milliseconds delay(100 << attempt);
    log->warn("GetCostAndUsage failed ({}), retrying in {} ms", error.text, delay.count());
    if (client.sleep) client.sleep(delay);
  }
}

}  // namespace varnelo::platform::aws
