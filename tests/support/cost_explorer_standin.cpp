/*
 * Answers the GetCostAndUsage operation of AWS Cost Explorer for tests that send the program's
 * calls to a local HTTP server. A request must pass three checks, in order. First the JSON 1.1
 * operation headers (else 400). Then the account's Signature Version 4 signature and session token
 * (else 403). Then a TimePeriod whose Start lies before its End (else 400 ValidationException). A
 * passing request gets one result for each day of the half-open period.
 */
#include "cost_explorer_standin.hpp"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "sigv4_verify.hpp"

namespace varnelo::test {
namespace {

using nlohmann::json;
using std::chrono::sys_days;

std::optional<sys_days> parse_day(const json& value) {
  if (!value.is_string()) return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  char rest = 0;
  // The %c catches trailing text: "2025-01-06T00" fills four fields and is refused, so only
  // exactly three means nothing follows; one-digit parts such as "2025-1-6" still pass.
  if (std::sscanf(value.get<std::string>().c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &rest) != 3) return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Refuses impossible dates such as 2025-02-30.
  if (!day.ok()) return std::nullopt;
  return sys_days{day};
}

std::string day_text(sys_days day) {
  std::chrono::year_month_day ymd{day};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buffer;
}

json cost_group(std::vector<std::string> keys, const std::string& amount) {
  return {{"Keys", std::move(keys)}, {"Metrics", {{"UnblendedCost", {{"Amount", amount}, {"Unit", "USD"}}}}}};
}

}  // namespace

Reply cost_explorer_error(int status, const std::string& type, const std::string& message) {
  return Reply(status, {{"Content-Type", "application/x-amz-json-1.1"}},
               json{{"__type", type}, {"message", message}}.dump());
}

Reply cost_explorer_reply(const RecordedRequest& request, const CostExplorerAccount& account) {
  if (request.method != "POST" || request.header("X-Amz-Target") != "AWSInsightsIndexService.GetCostAndUsage" ||
      request.header("Content-Type") != "application/x-amz-json-1.1") {
    return cost_explorer_error(400, "UnknownOperationException", "");
  }
  if (!sigv4_signed_correctly(request, account.key_id, account.secret) ||
      request.header("X-Amz-Security-Token") != account.session_token) {
    return cost_explorer_error(403, "InvalidSignatureException",
                               "The request signature we calculated does not match the signature you provided. "
                               "Check your AWS Secret Access Key and signing method.");
  }
  // Parsing without exceptions turns a malformed body into a discarded value, which is no object,
  // so it ends in the "Invalid time period" reply.
  json asked = json::parse(request.body, nullptr, false);
  const json* period = asked.is_object() && asked.contains("TimePeriod") ? &asked["TimePeriod"] : nullptr;
  auto start = period && period->is_object() ? parse_day(period->value("Start", json())) : std::nullopt;
  auto end = period && period->is_object() ? parse_day(period->value("End", json())) : std::nullopt;
  if (!start || !end) return cost_explorer_error(400, "ValidationException", "Invalid time period");
  // Equal days count as no period as well.
  if (*start >= *end) {
    return cost_explorer_error(400, "ValidationException",
                               "Start date (and hour) should be before end date (and hour)");
  }

  json results = json::array();
  // Start 2025-01-01 and End 2025-01-03 give two results, each ending on the following day;
  // no_results still answers 200.
  for (sys_days day = *start; !account.no_results && day < *end; day += std::chrono::days{1}) {
    json groups = json::array();
    int service = 0;
    for (const std::string& amount : account.amounts) {
      // Services are numbered from 1, so the default amounts become Service 1 at 1.5 and Service 2
      // at 0.25.
      groups.push_back(cost_group({"Tessel team spend$00_lumeni", "Service " + std::to_string(++service)}, amount));
    }
    groups.push_back(cost_group({"Tessel team spend$other", "Service 1"}, "1000"));
    results.push_back({{"Estimated", false},
                       {"Groups", std::move(groups)},
                       {"TimePeriod", {{"Start", day_text(day)}, {"End", day_text(day + std::chrono::days{1})}}},
                       {"Total", json::object()}});
  }
  json body = {{"DimensionValueAttributes", json::array()},
               {"GroupDefinitions",
                {{{"Key", "Tessel team spend"}, {"Type", "COST_CATEGORY"}}, {{"Key", "SERVICE"}, {"Type", "DIMENSION"}}}},
               {"ResultsByTime", std::move(results)}};
  return Reply(200, {{"Content-Type", "application/x-amz-json-1.1"}}, body.dump());
}

}  // namespace varnelo::test
