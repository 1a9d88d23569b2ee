/*
 * Turns AWS Cost Explorer answers into a small per-day cost document for one retained
 * cost-category group, and reads such a document back as per-day sums. aws_costs_fetch_daily names
 * the cache file from the loaded configuration and, on a miss, requests pages until no token is
 * left; the pages are merged by time period, reduced to retained groups, and cached only once
 * aws_costs_usable_costs accepts them. That check runs aws_costs_group_by_date, then rejects
 * unreadable amounts, undated results, mixed units and any day missing, repeated or outside the
 * period. The helpers read JSON leniently: a missing or wrongly typed member becomes null or is
 * skipped, never thrown on.
 */
#include "reports/aws_costs.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "state/cache.hpp"
#include "platform/aws/cost_explorer.hpp"
#include "platform/digest.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/week_dates.hpp"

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

// Points into `object` instead of copying, so the pointer lives only as long as the object. Null
// when `object` is not an object or lacks `key`; a member present with a JSON null value gives a
// non-null pointer, which callers test with is_null separately.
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
      // Non-text keys are dropped here, which lets is_retained read every key with get_ref<const
      // std::string&> without a type error.
      if (key.is_string()) keys.push_back(key);
    }
  }
  return keys;
}

// A group counts when any one of its keys equals kRetainedGroupKey exactly; an empty key list
// gives false.
bool is_retained(const json& keys) {
  for (const json& key : keys) {
    if (key.get_ref<const std::string&>() == kRetainedGroupKey) return true;
  }
  return false;
}

// Reshapes each metric into lower-case amount and unit members, e.g.
// {"UnblendedCost":{"Amount":"1.5","Unit":"USD"}} becomes
// {"UnblendedCost":{"amount":"1.5","unit":"USD"}}. A missing Amount becomes null, a Unit that is
// not a text becomes null, and a metric value that is not an object gets both null.
json group_metrics(const json& group) {
  json metrics = json::object();
  if (const json* given = member(group, "Metrics"); given && given->is_object()) {
    for (const auto& [name, value] : given->items()) {
      // An amount that is not a text is kept as sent, so the check of the document can name it.
      const json* amount = member(value, "Amount");
      metrics[name] = {{"amount", amount != nullptr ? *amount : json(nullptr)}, {"unit", text_or_null(value, "Unit")}};
    }
  }
  return metrics;
}

// Reduces one ResultsByTime entry: groups without the retained key are dropped with all their
// metrics, and time_period always carries both start and end, null when TimePeriod is missing, not
// an object, or its bound is not a text, so every element of the document has the same shape.
json result_element(const json& result) {
  json groups = json::array();
  if (const json* given = member(result, "Groups"); given && given->is_array()) {
    for (const json& group : *given) {
      json keys = group_keys(group);
      if (keys.empty() || !is_retained(keys)) continue;
      groups.push_back({{"keys", std::move(keys)}, {"metrics", group_metrics(group)}});
    }
  }
  const json* period = member(result, "TimePeriod");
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
  // A lone sign or point has no digits on either side and fails here, while "5." and ".5" both
  // pass.
  if (whole == 0 && fraction == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent = digits_at(text, at);
    // An exponent marker needs at least one digit after its optional sign: "1e" and "1e+" fail.
    if (exponent == 0) return false;
    at += exponent;
  }
  // Anything left over, such as a trailing blank or letter, stops short of the end and fails the
  // whole text.
  return at == text.size();
}

// "\"USD\" and \"JPY\"", "\"USD\", \"JPY\" and \"EUR\"".
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The last item is joined with " and ", earlier ones with ", "; one item stands alone and an
    // empty list gives an empty text.
    if (i > 0) out += i + 1 == texts.size() ? " and " : ", ";
    out += platform::text::debug_quote(texts[i]);
  }
  return out;
}

// A "%Y-%m-%d" text as a day; nothing for any other text or a date that does not exist.
std::optional<std::chrono::sys_days> read_day(std::string_view text) {
  // The dashes must sit at fixed places, so a month or day without its leading zero is already
  // rejected by the length.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, value);
    // from_chars for int accepts a leading minus, so the first character must be a digit; the end
    // check rejects a field whose characters are not all digits, such as "12a4".
    if (error != std::errc() || end != text.data() + at + length || !is_digit(text[at])) return std::nullopt;
    return value;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // year_month_day::ok rejects a month above 12 or a day past the month's end, such as day 30 of
  // month 2.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days{date};
}

// The week's figures are whole only when every day of [start, end) was answered, and once: a
// missing day would be left out of the total, a repeated one would replace another's sum.
platform::Status<> check_every_day_once(const std::vector<std::string>& days, std::string_view start,
                                        std::string_view end) {
  const auto first = read_day(start);
  const auto last = read_day(end);
  // Both bounds must be real days and the period must hold at least one day before any answered
  // day is looked at.
  if (!first || !last) return platform::Error{fmt::format("the period {} to {} is not two dates", start, end)};
  if (*first >= *last) return platform::Error{fmt::format("the period {} to {} holds no day", start, end)};
  std::set<std::string> seen;
  for (const std::string& day : days) {
    // Days compare as texts: "%Y-%m-%d" sorts chronologically.
    if (day < start || day >= end) {
      return platform::Error{fmt::format("the day {} is outside the period {} to {}", platform::text::debug_quote(day),
                                         start, end)};
    }
    // insert reports false for a day already seen, which is how a repeated day is caught.
    if (!seen.insert(day).second) {
      return platform::Error{fmt::format("the day {} is in the answer more than once", platform::text::debug_quote(day))};
    }
  }
  // An empty answer gets its own message rather than a count of missing days.
  if (days.empty()) return platform::Error{fmt::format("the answer holds no day of the period {} to {}", start, end)};
  // The period's length in days; bounds seven days apart give 7.
  const auto period_days = static_cast<std::size_t>((*last - *first).count());
  for (std::chrono::sys_days day = *first; day < *last; day += std::chrono::days{1}) {
    const std::string text = week_dates::date_text(std::chrono::year_month_day{day});
    // Every day in `seen` already lies inside the period and is distinct, so period_days minus
    // seen.size() is exactly how many are missing: 7 days with 5 answered reports 2, naming the
    // earliest missing one.
    if (seen.count(text) == 0) {
      return platform::Error{fmt::format("the answer misses {} of the {} days of the period {} to {}, the first {}",
                                         period_days - seen.size(), period_days, start, end,
                                         platform::text::debug_quote(text))};
    }
  }
  return platform::Done{};
}

}  // namespace

std::string aws_costs_cache_file_name(std::string_view start, std::string_view end, std::string_view endpoint,
                                      std::string_view access_key_id) {
  // The request and the kept group decide the document as much as the account does.
  const std::string request = aws_costs_build_request(start, end).dump();
  // The four fields are joined with newlines and hashed, so the name depends on all of them
  // without containing the endpoint or key id.
  const std::string digest = platform::digest::sha256_hex(
      fmt::format("{}\n{}\n{}\n{}", endpoint, access_key_id, request, kRetainedGroupKey));
  // Only the first 16 hexadecimal digits of the digest are kept; start and end appear as given.
  return fmt::format("aws_costs_{}_{}_{}.json", start, end, digest.substr(0, 16));
}

json aws_costs_build_request(std::string_view start, std::string_view end, const std::optional<std::string>& page_token) {
  json request = {
      {"TimePeriod", {{"Start", start}, {"End", end}}},
      {"Granularity", "DAILY"},
      {"Metrics", {kMetric}},
      {"GroupBy",
       {{{"Type", "COST_CATEGORY"}, {"Key", kCostCategory}}, {{"Type", "DIMENSION"}, {"Key", kServiceDimension}}}},
  };
  // The first request carries no token; each later one repeats the same period and grouping with
  // the token from the previous reply.
  if (page_token) request["NextPageToken"] = *page_token;
  return request;
}

// Results are matched by exact JSON equality of their TimePeriod; one without a TimePeriod never
// matches and is appended on its own. A period that matched is never appended again, so at most
// one earlier entry matches each result.
json aws_costs_merge_pages(const std::vector<json>& pages) {
  json results = json::array();
  for (const json& page : pages) {
    const json* given = member(page, "ResultsByTime");
    if (given == nullptr || !given->is_array()) continue;
    for (const json& result : *given) {
      // A period already met takes this page's groups after its own.
      const json* period = member(result, "TimePeriod");
      json* same = nullptr;
      for (json& earlier : results) {
        const json* earlier_period = member(earlier, "TimePeriod");
        if (period && earlier_period && *period == *earlier_period) same = &earlier;
      }
      const json* groups = member(result, "Groups");
      // A matched result without a Groups list adds nothing; an unmatched one is appended whole,
      // whatever its groups.
      if (same == nullptr || groups == nullptr || !groups->is_array()) {
        if (same == nullptr) results.push_back(result);
        continue;
      }
      json& joined = (*same)["Groups"];
      // An earlier entry whose Groups is not an array has it replaced by an empty one before the
      // new groups are added.
      if (!joined.is_array()) joined = json::array();
      for (const json& group : *groups) joined.push_back(group);
    }
  }
  // Only ResultsByTime survives; other reply members, the page tokens among them, are dropped.
  return {{"ResultsByTime", std::move(results)}};
}

std::string aws_costs_build_document(const json& reply) {
  json results = json::array();
  if (const json* given = member(reply, "ResultsByTime"); given && given->is_array()) {
    // Results keep the reply's order, each reduced by result_element.
    for (const json& result : *given) results.push_back(result_element(result));
  }
  json document = {{"results_by_time", std::move(results)}};
  // The reply was parsed from valid UTF-8, so nothing is replaced in practice.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

FetchResult aws_costs_fetch_daily(const std::string& start, const std::string& end,
                                  const platform::http_limits::Limits& limits) {
  auto log = logger();
  platform::aws::ConfigResult config = platform::aws::load_config(limits);
  // The configuration is needed even on a cache hit, because the file name is derived from its
  // endpoint and access key id.
  if (!config) return std::move(config).error();
  const std::string file_name =
      aws_costs_cache_file_name(start, end, config->endpoint, config->credentials.access_key_id);
  // A cached document is returned without being checked again; only documents that passed
  // aws_costs_usable_costs are written.
  if (auto cached = cache::cache_read(file_name, cache::REPORT_CACHE_MAX_AGE_MINUTES)) {
    log->info("Using cached AWS cost data for {} to {}", start, end);
    return std::move(*cached);
  }

  log->info("Fetching AWS cost data for {} to {}", start, end);
  platform::aws::Client client = platform::aws::client_new(std::move(*config));
  // A reply with a page token holds only part of the period's costs: every page is summed.
  std::vector<json> pages;
  std::optional<std::string> page_token;
  while (true) {
    // Checked before each request: after kMaxPages pages a further token causes this error, so at
    // most kMaxPages requests are sent.
    if (pages.size() >= static_cast<std::size_t>(kMaxPages)) {
      return platform::Error{fmt::format("AWS Cost Explorer answered with more than {} pages", kMaxPages)};
    }
    platform::aws::JsonResult reply =
        platform::aws::get_cost_and_usage(client, aws_costs_build_request(start, end, page_token));
    if (!reply) return std::move(reply).error();
    const json* token = member(*reply, "NextPageToken");
    // A missing, null or empty token ends the paging; a token of any type other than text is an
    // error.
    if (token != nullptr && !token->is_null() && !token->is_string()) {
      return platform::Error{"AWS Cost Explorer answered with a NextPageToken that is not a text"};
    }
    pages.push_back(std::move(*reply));
    if (token == nullptr || token->is_null() || token->get_ref<const std::string&>().empty()) break;
    page_token = pages.back()["NextPageToken"].get<std::string>();
  }

  // Pages are merged before the document is built so that one day split across pages becomes one
  // result; unmerged, check_every_day_once would see that day twice.
  std::string document = aws_costs_build_document(aws_costs_merge_pages(pages));
  // A document whose figures cannot be trusted is not kept for the next run either.
  if (auto usable = aws_costs_usable_costs(document, start, end); !usable) return std::move(usable).error();
  // A failed write is only logged; the document is still returned.
  if (auto written = cache::cache_write(file_name, document); !written) {
    log->info("Failed to save AWS cost cache: {}", written.error().message);
  }
  return document;
}

std::optional<double> aws_costs_read_amount(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  // from_chars takes no leading plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars reports values beyond the double range, such as "1e400", as an error;
  // is_decimal_number has already ruled out "inf", "nan" and hexadecimal.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Each result with a text start adds its day to `days` and its sum to `costs`: a day met twice is
// listed twice but keeps only the later sum, which is why aws_costs_usable_costs checks `days`.
GroupResult aws_costs_group_by_date(std::string_view document) {
  auto parsed = platform::json::parse(document);
  if (!parsed) return platform::Error{parsed.error().message};
  const json& root = parsed.value();

  Grouped grouped;
  DailyCosts& costs = grouped.costs;
  const json* results = member(root, "results_by_time");
  // A document without a results_by_time list gives empty figures rather than an error;
  // aws_costs_usable_costs then reports that no day was answered.
  if (results == nullptr || !results->is_array()) return grouped;
  for (const json& element : *results) {
    const json* period = member(element, "time_period");
    const json* start = period ? member(*period, "start") : nullptr;
    if (start == nullptr || !start->is_string()) {
      ++grouped.undated;
      continue;
    }

    grouped.days.push_back(start->get<std::string>());
    double sum = 0.0;
    if (const json* groups = member(element, "groups"); groups && groups->is_array()) {
      for (const json& group : *groups) {
        const json* metrics = member(group, "metrics");
        const json* cost = metrics ? member(*metrics, kMetric) : nullptr;
        const json* amount = cost ? member(*cost, "amount") : nullptr;
        // A cost with no amount, or a null one, is listed with an empty amount text and adds
        // nothing.
        if (amount == nullptr || amount->is_null()) {
          grouped.unreadable.push_back({start->get<std::string>(), ""});
          continue;
        }
        // The unit is recorded before the amount is read, so units of unreadable amounts still
        // count toward the one-currency check.
        if (const json* unit = member(*cost, "unit"); unit && unit->is_string()) {
          const std::string& text = unit->get_ref<const std::string&>();
          if (std::find(grouped.units.begin(), grouped.units.end(), text) == grouped.units.end()) {
            grouped.units.push_back(text);
          }
        }
        std::optional<double> value;
        // Only text amounts are parsed; a number such as 7 leaves `value` empty and is listed in
        // its JSON form.
        if (amount->is_string()) value = aws_costs_read_amount(amount->get_ref<const std::string&>());
        if (value) {
          sum += *value;
        } else {
          grouped.unreadable.push_back(
              {start->get<std::string>(), amount->dump(-1, ' ', false, json::error_handler_t::replace)});
        }
      }
    }
    // A dated result with no groups still stores 0.0 for its day.
    costs[start->get<std::string>()] = sum;
  }
  return grouped;
}

CostsResult aws_costs_usable_costs(std::string_view document, std::string_view start, std::string_view end) {
  // Checks run in a fixed order, unreadable amounts, undated results, units and then day coverage,
  // so the error names the first kind of problem found in that order.
  GroupResult grouped = aws_costs_group_by_date(document);
  if (!grouped) return std::move(grouped).error();
  // A sum that silently left out amounts the service sent would be stored as a wrong figure.
  if (!grouped->unreadable.empty()) {
    const UnreadableAmount& first = grouped->unreadable.front();
    // Only the first unreadable amount is named; an empty amount text means the cost had none.
    std::string error = first.amount.empty()
                            ? fmt::format("a cost of {} has no amount", platform::text::debug_quote(first.day))
                            : fmt::format("the amount {} of {} is not a number", first.amount,
                                          platform::text::debug_quote(first.day));
    // Three unreadable amounts give the first one's message followed by " (and 2 more)".
    if (grouped->unreadable.size() > 1) error += fmt::format(" (and {} more)", grouped->unreadable.size() - 1);
    return platform::Error{std::move(error)};
  }
  if (grouped->undated > 0) return platform::Error{"a result of the cost document has no day"};
  // Amounts of two currencies added up make a figure in neither.
  if (grouped->units.size() > 1) {
    return platform::Error{"the costs are in more than one currency: " + quoted_list(grouped->units)};
  }
  VARNELO_TRY(check_every_day_once(grouped->days, start, end));
  return std::move(grouped->costs);
}

}  // namespace varnelo::aws_costs
