#pragma once
// One HogQL query sent to PostHog's query API, the reply read as one JSON value. The API key
// goes into the Authorization header only; nothing here logs.
// It writes no log records.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/json_reader.hpp"

namespace varnelo::utils::posthog::queries {

// Where the queries of one run go: the PostHog region's scheme and host ("https://eu.posthog.com"),
// already checked to be https (or http on a loopback host).
struct Client {
  std::string base_url;
  // The time limits of every query (the run's settings).
  platform::http_limits::Limits limits = {};
  // All queries of the run share one connection.
  std::shared_ptr<platform::http::Client> connection = std::make_shared<platform::http::Client>();
};

// Makes the client of a run for `base_url` (trailing slashes dropped) with the time limits of
// its requests; the error text when the address is not https, or http on a loopback host.
using ClientResult = platform::Expected<Client>;
ClientResult posthog_client_new(std::string base_url, const platform::http_limits::Limits& limits);

// "{base}/api/projects/{project_id}/query/". The id is kept as it stands except characters that
// would leave its path segment ("/", "?", "#", "%", dots, blanks...), which are percent-encoded.
std::string posthog_query_url(std::string_view base_url, std::string_view project_id);

// PostHog's 2xx reply as a JSON value, or the error: the HTTP layer's message (nothing sent for
// an invalid header value, or a transport failure), "the server answered 401 Unauthorized:
// {PostHog's words}" for any other status, or "error decoding response body: ..." for a body
// that is empty or not JSON.
using QueryResult = platform::Expected<platform::json::Value>;

// POSTs `body` byte for byte with the headers Authorization ("Bearer {api_key}"), Content-Type
// and User-Agent, in this order.
QueryResult posthog_post_query(std::string_view body, std::string_view api_key, std::string_view project_id,
                               const Client& client);

}  // namespace varnelo::utils::posthog::queries
