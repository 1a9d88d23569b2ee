#pragma once
// Answers like AWS Cost Explorer's GetCostAndUsage, for a tests' HttpServer on loopback:
// checks the JSON 1.1 headers and the Signature Version 4 signature of the given account,
// refuses a period whose start is not before its end, and gives one daily result per day of
// the period with the account's groups.
//
//   CostExplorerAccount account{"AKIDTEST", "secret", "token"};
//   HttpServer server([&](const RecordedRequest& r) { return cost_explorer_reply(r, account); });

#include <optional>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace varnelo::test {

struct CostExplorerAccount {
  std::string key_id;
  std::string secret;
  std::optional<std::string> session_token;  // required in the request when set
  // UnblendedCost amount texts of the reporting group's services, the same every day; each
  // day also carries one group of another cost category (amount "1000"), which must not count.
  std::vector<std::string> amounts = {"1.5", "0.25"};
  bool no_results = false;  // answer with an empty ResultsByTime
};

// The service's answer to `request`.
Reply cost_explorer_reply(const RecordedRequest& request, const CostExplorerAccount& account);

// A JSON 1.1 error reply: {"__type": type, "message": message}.
Reply cost_explorer_error(int status, const std::string& type, const std::string& message);

}  // namespace varnelo::test
