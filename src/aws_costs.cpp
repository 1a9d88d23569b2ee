/*
 * Fetches AWS daily costs for a date range, keeps only the groups that carry the retained key,
 * caches the reduced document, and adds up each day's amounts. aws_costs_fetch_daily loads the
 * configuration and looks for a cached document under a name built from the dates and a digest of
 * the endpoint and access key id. On a miss it sends the request from aws_costs_build_request,
 * reduces the reply with aws_costs_build_document and writes the result to the cache.
 * aws_costs_group_by_date parses that document again and sums each day's metric amounts through
 * aws_costs_read_amount; amounts it cannot read are listed instead of failing the day. Members
 * that are missing or of the wrong type are skipped or become null, never errors.
 */
#include "aws_costs.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "directories/cache.hpp"
#include "platform/aws/cost_explorer.hpp"
#include "platform/digest.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"

namespace varnelo::aws_costs {
namespace {

namespace cache = directories::cache;
using nlohmann::json;

auto logger() { return platform::log::get("varnelo::aws_costs"); }

// The member `key` of an object when it is a text; null otherwise.
json text_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return *it;
}

// Returns a pointer into `object` that is valid only while `object` lives. It is null when
// `object` is not an object or has no `key`, so callers can chain lookups with only null checks.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The group's keys that are texts, in the reply's order.
json group_keys(const json& group) {
  json keys = json::array();
  if (const json* given = member(group, "Keys"); given && given->is_array()) {
    for (const json& key : *given) {
      if (key.is_string()) keys.push_back(key);
    }
  }
  return keys;
}

// Expects the text-only array that group_keys returns: get_ref throws for any element that is not
// a string.
bool is_retained(const json& keys) {
  for (const json& key : keys) {
    if (key.get_ref<const std::string&>() == kRetainedGroupKey) return true;
  }
  return false;
}

json group_metrics(const json& group) {
  json metrics = json::object();
  if (const json* given = member(group, "Metrics"); given && given->is_object()) {
    for (const auto& [name, value] : given->items()) {
      // Amount and unit stay as the reply's texts (null when missing or not texts). They are
      // parsed only later, in aws_costs_group_by_date.
      metrics[name] = {{"amount", text_or_null(value, "Amount")}, {"unit", text_or_null(value, "Unit")}};
    }
  }
  return metrics;
}

json result_element(const json& result) {
  json groups = json::array();
  if (const json* given = member(result, "Groups"); given && given->is_array()) {
    for (const json& group : *given) {
      json keys = group_keys(group);
      // A group with no text keys, or without the retained key among them, is dropped, so the
      // document holds retained groups only.
      if (keys.empty() || !is_retained(keys)) continue;
      groups.push_back({{"keys", std::move(keys)}, {"metrics", group_metrics(group)}});
    }
  }
  const json* period = member(result, "TimePeriod");
  // Both ends default to null, so every element has the same shape whether or not the reply gave a
  // usable period.
  json time_period = {{"start", nullptr}, {"end", nullptr}};
  if (period && period->is_object()) {
    time_period = {{"start", text_or_null(*period, "Start")}, {"end", text_or_null(*period, "End")}};
  }
  return {{"groups", std::move(groups)}, {"time_period", std::move(time_period)}};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts the decimal digits starting at `at`.
std::size_t digits_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - at;
}

// Whether the whole text is [sign] (digits [. digits] | . digits) [(e|E) [sign] digits].
bool is_decimal_number(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t whole = digits_at(text, at);
  at += whole;
  std::size_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction = digits_at(text, at);
    at += fraction;
  }
  // A digit is needed on at least one side of the point: "5." and ".5" pass, while "." and "-"
  // fail here.
  if (whole == 0 && fraction == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent = digits_at(text, at);
    // An exponent marker needs digits after it, so "1e" and "1e+" are rejected.
    if (exponent == 0) return false;
    at += exponent;
  }
  // Any leftover character, such as a trailing blank or the "x" in "1.5x", rejects the whole text.
  return at == text.size();
}

}  // namespace

std::string aws_costs_cache_file_name(std::string_view start, std::string_view end, std::string_view endpoint,
                                      std::string_view access_key_id) {
  // Caches for different endpoints or access keys get different names, and the key id itself stays
  // out of the file name. Only the first 16 hex digits of the digest are kept.
  const std::string digest = platform::digest::sha256_hex(fmt::format("{}\n{}", endpoint, access_key_id));
  return fmt::format("aws_costs_{}_{}_{}.json", start, end, digest.substr(0, 16));
}

json aws_costs_build_request(std::string_view start, std::string_view end) {
  // Asks for kMetric per day, grouped by the cost category kCostCategory and by the service
  // dimension.
  return {
      {"TimePeriod", {{"Start", start}, {"End", end}}},
      {"Granularity", "DAILY"},
      {"Metrics", {kMetric}},
      {"GroupBy",
       {{{"Type", "COST_CATEGORY"}, {"Key", kCostCategory}}, {{"Type", "DIMENSION"}, {"Key", kServiceDimension}}}},
  };
}

std::string aws_costs_build_document(const json& reply) {
  json results = json::array();
  if (const json* given = member(reply, "ResultsByTime"); given && given->is_array()) {
    for (const json& result : *given) results.push_back(result_element(result));
  }
  json document = {{"results_by_time", std::move(results)}};
  // The reply was parsed from valid UTF-8, so nothing is replaced in practice.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

FetchResult aws_costs_fetch_daily(const std::string& start, const std::string& end) {
  auto log = logger();
  platform::aws::ConfigResult config = platform::aws::load_config();
  // A configuration failure returns before the cache lookup, since the cache name needs the
  // endpoint and the key id.
  if (!config) return std::move(config).error();
  const std::string file_name =
      aws_costs_cache_file_name(start, end, config->endpoint, config->credentials.access_key_id);
  // A cached document younger than REPORT_CACHE_MAX_AGE_MINUTES is returned without any request.
  if (auto cached = cache::cache_read(file_name, cache::REPORT_CACHE_MAX_AGE_MINUTES)) {
    log->info("Using cached AWS cost data for {} to {}", start, end);
    return std::move(*cached);
  }

  log->info("Fetching AWS cost data for {} to {}", start, end);
  platform::aws::Client client = platform::aws::client_new(std::move(*config));
  platform::aws::JsonResult reply = platform::aws::get_cost_and_usage(client, aws_costs_build_request(start, end));
  if (!reply) return std::move(reply).error();

  std::string document = aws_costs_build_document(*reply);
  // A failed cache write is only logged; the fresh document is still returned.
  if (auto failed = cache::cache_write(file_name, document)) {
    log->info("Failed to save AWS cost cache: {}", failed->message);
  }
  return document;
}

std::optional<double> aws_costs_read_amount(std::string_view text) {
  // is_decimal_number rejects the empty text, so text.front() below always has a character. It
  // also rejects blanks, "inf" and "nan", which from_chars would otherwise take. A value beyond
  // double's range, such as "1e400", makes from_chars report an error, and nothing is returned.
  if (!is_decimal_number(text)) return std::nullopt;
  // from_chars takes no leading plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

GroupResult aws_costs_group_by_date(std::string_view document) {
  auto parsed = platform::json::parse(document);
  // Only a document that does not parse is an error; a valid document of any other shape gives
  // partial or empty results.
  if (!parsed) return platform::Error{parsed.error().to_string()};
  const json& root = parsed.value();

  Grouped grouped;
  DailyCosts& costs = grouped.costs;
  const json* results = member(root, "results_by_time");
  // A document without a results array gives empty costs, not an error.
  if (results == nullptr || !results->is_array()) return grouped;
  for (const json& element : *results) {
    const json* period = member(element, "time_period");
    const json* start = period ? member(*period, "start") : nullptr;
    // An element without a text start date is skipped whole: its amounts are neither summed nor
    // listed as unreadable.
    if (start == nullptr || !start->is_string()) continue;

    double sum = 0.0;
    if (const json* groups = member(element, "groups"); groups && groups->is_array()) {
      for (const json& group : *groups) {
        const json* metrics = member(group, "metrics");
        const json* cost = metrics ? member(*metrics, kMetric) : nullptr;
        const json* amount = cost ? member(*cost, "amount") : nullptr;
        // Groups without the metric or with a non-text amount are skipped without notice.
        if (amount == nullptr || !amount->is_string()) continue;
        const std::string& text = amount->get_ref<const std::string&>();
        if (auto value = aws_costs_read_amount(text)) {
          sum += *value;
        } else {
          // An unreadable amount is listed with its day and left out of that day's sum.
          grouped.unreadable.push_back({start->get<std::string>(), text});
        }
      }
    }
    // A day with no readable amount still appears, with 0. A start date that repeats overwrites
    // the earlier sum.
    costs[start->get<std::string>()] = sum;
  }
  return grouped;
}

}  // namespace varnelo::aws_costs
