#pragma once
// A small AWS Cost Explorer client: GetCostAndUsage over the JSON 1.1 protocol, signed with
// Signature Version 4 by libcurl (platform/http), with the retries of the standard clients
// for throttling and server errors.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/aws/credentials.hpp"

namespace varnelo::platform::aws {

// The public endpoint; Cost Explorer is served from us-east-1 only.
inline constexpr const char* kCostExplorerEndpoint = "https://ce.us-east-1.amazonaws.com";
// The libcurl signature provider: AWS, region us-east-1, service "ce".
inline constexpr const char* kCostExplorerSigV4 = "aws:amz:us-east-1:ce";

struct Config {
  Credentials credentials;
  std::string endpoint;  // AWS_ENDPOINT_URL_COST_EXPLORER, else AWS_ENDPOINT_URL, else public
  http_limits::Limits limits = {};  // of the credential_process and of every request
};

using ConfigResult = Expected<Config>;

// Loads the configuration the standard way: credentials (see credentials.hpp) and the
// endpoint, which must be https or http on a loopback host; `limits` go with it.
ConfigResult load_config(const http_limits::Limits& limits, const env::Lookup& env = env::process_lookup);

struct Client {
  Config config;
  int max_retries = 3;  // further attempts after a throttled or failed one
  // Waits before a retry (100 ms, 200 ms, 400 ms); tests replace it.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// A client over the configuration that really sleeps between attempts.
Client client_new(Config config);

// The parsed reply, or "ExpiredTokenException: The security token ...", a network error, ...
using JsonResult = Expected<nlohmann::json>;

// Sends one GetCostAndUsage request with the given body and gives the parsed reply.
JsonResult get_cost_and_usage(const Client& client, const nlohmann::json& request);

}  // namespace varnelo::platform::aws
