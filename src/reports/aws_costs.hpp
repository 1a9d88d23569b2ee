#pragma once
// Last week's AWS costs of the reporting group: one GetCostAndUsage request per period
// (cached for 15 minutes as a small JSON document holding only the group's cost lines) and
// the per-day sums of such a document.
// Log target: "varnelo::aws_costs".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"
#include "platform/http_limits.hpp"

namespace varnelo::aws_costs {

// What is asked: daily unblended cost, grouped by the cost category and by service.
inline constexpr const char* kCostCategory = "Tessel team spend";
inline constexpr const char* kServiceDimension = "SERVICE";
inline constexpr const char* kMetric = "UnblendedCost";
// The service names a cost-category group "<category>$<value>"; only this value counts.
inline constexpr const char* kRetainedGroupKey = "Tessel team spend$00_lumeni";

// Day ("start" text of a result) to the sum of that day's retained amounts.
using DailyCosts = std::map<std::string, double>;

// The cost document text, or the error that stopped the fetch.
using FetchResult = platform::Expected<std::string>;

// An amount that is not a number, and the day it belongs to: `amount` is its JSON form (a
// text in quotes, `7`, `null`), or empty when the cost carries no amount at all.
struct UnreadableAmount {
  std::string day;
  std::string amount;
  bool operator==(const UnreadableAmount&) const = default;
};

// The daily costs, or the JSON reader's error ("expected value at line 1 column 1"). The
// amounts that added nothing because they are missing or not numbers are listed in document
// order, and the results without a day are counted. `days` holds the day of every dated result
// in document order (a day met twice is there twice), `units` the distinct units of the
// UnblendedCost amounts in the order first met.
struct Grouped {
  DailyCosts costs;
  std::vector<UnreadableAmount> unreadable;
  std::size_t undated = 0;
  std::vector<std::string> days;
  std::vector<std::string> units;
};
using GroupResult = platform::Expected<Grouped>;

// The daily costs of a document only when every figure in it can be trusted: text that is
// JSON, every retained cost with an amount text that is a number, all amounts in one unit, and
// every day of [start, end) there exactly once with no other day. Otherwise the error naming
// the first thing that is wrong.
using CostsResult = platform::Expected<DailyCosts>;
CostsResult aws_costs_usable_costs(std::string_view document, std::string_view start, std::string_view end);

// At most this many pages of one reply are read; a reply that goes on is an error.
inline constexpr int kMaxPages = 100;

// The replies of every page of one request as one reply: the results of the same time period
// joined into one, their groups in page order.
nlohmann::json aws_costs_merge_pages(const std::vector<nlohmann::json>& pages);

// "aws_costs_{start}_{end}_{suffix}.json", the suffix the first 16 hexadecimal digits of the
// SHA-256 of the endpoint, the access key id, the request and kRetainedGroupKey, so two
// accounts, endpoints or ways of asking never share a document and no value shows in the name.
std::string aws_costs_cache_file_name(std::string_view start, std::string_view end, std::string_view endpoint,
                                      std::string_view access_key_id);

// The GetCostAndUsage request for [start, end); with a page token, the request for that page.
nlohmann::json aws_costs_build_request(std::string_view start, std::string_view end,
                                      const std::optional<std::string>& page_token = std::nullopt);

// The cost document of a GetCostAndUsage reply: every daily result with its time period
// and the groups carrying kRetainedGroupKey among their keys, written with two-blank
// indentation and members sorted by name.
std::string aws_costs_build_document(const nlohmann::json& reply);

// The cost document of [start, end) ("%Y-%m-%d" texts) from the cache when it is at most
// 15 minutes old, else from AWS Cost Explorer (every page, see kMaxPages), then cached when its
// figures are usable (aws_costs_usable_costs; else that error, and nothing is cached). The
// configuration (the standard AWS environment and files) is loaded first either way: the cache
// file belongs to its endpoint and access key id.
FetchResult aws_costs_fetch_daily(const std::string& start, const std::string& end,
                                  const platform::http_limits::Limits& limits);

// The per-day sums of a cost document's UnblendedCost amounts; amounts that are missing or
// not plain decimal numbers add nothing and are listed. Fails only when the text is not JSON.
GroupResult aws_costs_group_by_date(std::string_view document);

// An amount text as a number: optional sign, digits with an optional fraction, an optional
// exponent; nothing else (no blanks, "inf", "nan" or hex). Out of the double range: nothing.
std::optional<double> aws_costs_read_amount(std::string_view text);

}  // namespace varnelo::aws_costs
