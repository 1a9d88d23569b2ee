/*
 * Runs a fixed set of PostHog HogQL reports over last week, caches each reply under a name derived
 * from its query text, and stores each report's two user counts by report date.
 * posthog_record_weekly_usage checks the client and the setting values first, then for each name
 * in POSTHOG_REPORT_NAMES finds its spec in kReports and calls posthog_run_report, which fills the
 * query template, reads the cache or posts the query, and parses and range-checks the counts
 * before posthog_store_counts writes them. A failing report does not stop the others; the first
 * error is returned once all have been tried.
 */
#include "reports/posthog.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "state/cache.hpp"
#include "platform/console.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "state/settings.hpp"
#include "platform/text.hpp"
#include "state/week_dates.hpp"

namespace varnelo::posthog {
namespace {

namespace cache = directories::cache;
namespace json = platform::json;
namespace queries = utils::posthog::queries;

std::shared_ptr<spdlog::logger> logger() { return platform::log::get("varnelo::posthog"); }

// The records of a single report keep the target of the query layer they belong to.
std::shared_ptr<spdlog::logger> report_logger() { return platform::log::get("varnelo::utils::posthog::queries"); }

// Looked up by name through posthog_find_report; a name in POSTHOG_REPORT_NAMES without an entry
// here is skipped by the weekly run.
const std::array<PostHogReportSpec, 3> kReports = {{
    {"zev_services", "posthog_zev_services_totals.json", "pellory totals", kServiceQueryTemplate,
     CachedTextLog::after_blank, true, false},
    {"kolt_app_internal", "posthog_kolt_app_internal.json", "kolt app internal", kStaffQueryTemplate,
     CachedTextLog::none, false, true},
    {"quenby_app_external", "posthog_quenby_app_external.json", "quenby app external", kExternalQueryTemplate,
     CachedTextLog::after_colon, false, false},
}};

// Ending the value early would let it rewrite the JSON body or the HogQL text around it.
bool fits_in_query(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Double and single quotes, backslashes, bytes below 0x20 and DEL are refused; bytes from 0x80
    // up, as in UTF-8 text, pass.
    if (ch == '"' || ch == '\\' || ch == '\'' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The replace handler writes invalid UTF-8 as a replacement character instead of throwing, so any
// reply can be shown or cached.
std::string compact(const json::Value& value) { return value.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

std::string pretty(const json::Value& value) { return value.dump(4, ' ', false, json::Value::error_handler_t::replace); }

// The usage table reads counts back as 32-bit signed integers; a larger one stored would make
// every later `usage` fail.
constexpr std::uint64_t kLargestStoredCount = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// unique_users is checked first, so when both are too large only it is named; 2147483647 passes,
// 2147483648 fails.
platform::Status<> check_in_range(const PostHogResult& result) {
  auto check = [](const char* field, std::uint64_t count) -> platform::Status<> {
    if (count <= kLargestStoredCount) return platform::Done{};
    return platform::Error{fmt::format("{} {} is out of range (at most {})", field, count, kLargestStoredCount)};
  };
  VARNELO_TRY(check("unique_users", result.unique_users));
  return check("total_users", result.total_users);
}

// The counts of a reply, when they read and the table can hold them.
ReportResult storable_counts(const json::Value& reply) {
  // A parse error is returned as it stands; the range is checked only on counts that parsed.
  ReportResult counts = posthog_parse_user_counts(reply);
  if (counts) VARNELO_TRY(check_in_range(*counts));
  return counts;
}

}  // namespace

std::string posthog_result_debug_format(const PostHogResult& result) {
  return platform::text::pretty_record("PostHogResult", {{"unique_users", std::to_string(result.unique_users)},
                                                         {"total_users", std::to_string(result.total_users)}});
}

// Linear search over kReports; an unknown name gives null.
const PostHogReportSpec* posthog_find_report(std::string_view name) {
  for (const auto& spec : kReports) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Positional: the order must follow the members of QueryValues.
QueryValues posthog_query_values_from_settings(const settings::Settings& settings) {
  return {settings.posthog_service_host, settings.posthog_web_app_host, settings.posthog_staff_email_pattern,
          settings.posthog_excluded_email_1, settings.posthog_excluded_email_2};
}

// Fields are checked in the listed order and only the first failing one is reported, by its
// variable name, never its value.
platform::Status<> posthog_check_query_values(const QueryValues& values) {
  namespace settings = varnelo::settings;
  const std::pair<const char*, const std::string*> named[] = {
      {settings::kPosthogServiceHostVar, &values.service_host},
      {settings::kPosthogWebAppHostVar, &values.web_app_host},
      {settings::kPosthogStaffEmailPatternVar, &values.staff_email_pattern},
      {settings::kPosthogExcludedEmail1Var, &values.excluded_email_1},
      {settings::kPosthogExcludedEmail2Var, &values.excluded_email_2},
  };
  for (const auto& [variable, value] : named) {
    if (!fits_in_query(*value)) {
      return platform::Error{fmt::format(
          "{} must not hold a double quote, a backslash, a single quote or a control character: the PostHog "
          "queries insert it as it stands",
          variable)};
    }
  }
  return platform::Done{};
}

// Scans the template once, left to right, copying each character unless a known placeholder starts
// there; inserted values are not scanned again, so a value holding "{to}" stays literal, and an
// unknown brace text is copied unchanged. For example "x >= '{from}'" with from "A" gives "x >=
// 'A'". Values go in without escaping; posthog_check_query_values is what keeps them from closing
// the quotes around them.
std::string posthog_fill_query(std::string_view query_template, const QueryPeriod& period, const QueryValues& values) {
  const std::pair<std::string_view, const std::string*> placeholders[] = {
      {"{from}", &period.from},
      {"{to}", &period.to},
      {"{service_host}", &values.service_host},
      {"{web_app_host}", &values.web_app_host},
      {"{staff_email_pattern}", &values.staff_email_pattern},
      {"{excluded_email_1}", &values.excluded_email_1},
      {"{excluded_email_2}", &values.excluded_email_2},
  };
  std::string out;
  out.reserve(query_template.size() + 256);
  std::size_t i = 0;
  while (i < query_template.size()) {
    bool replaced = false;
    if (query_template[i] == '{') {
      for (const auto& [key, value] : placeholders) {
        // substr past the end is shortened, so a placeholder cut off at the template's end simply
        // does not match.
        if (query_template.substr(i, key.size()) == key) {
          out += *value;
          i += key.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += query_template[i++];
  }
  return out;
}

// Expects rows whose first cell names the count:
// {"results":[["unique_users",12],["total_users",40]]} gives 12 and 40.
ReportResult posthog_parse_user_counts(const json::Value& reply) {
  if (!reply.is_object()) return platform::Error{"the reply is not a JSON object"};
  // Any present, non-null error member fails the reply; a text error is shown as is, anything else
  // in compact JSON.
  if (const json::Value* error = json::member(reply, "error"); error != nullptr && !error->is_null()) {
    const std::string shown = error->is_string() ? error->get<std::string>() : compact(*error);
    return platform::Error{"the reply holds an error: " + shown};
  }
  const json::Value* results = json::member(reply, "results");
  if (results == nullptr || !results->is_array()) return platform::Error{"the reply has no \"results\" list"};
  std::optional<std::uint64_t> unique_users;
  std::optional<std::uint64_t> total_users;
  for (const json::Value& row : *results) {
    // Every row must be a non-empty list, even one whose name is not looked for.
    if (!row.is_array() || row.empty()) return platform::Error{"a row of \"results\" is not a list of cells"};
    if (!row[0].is_string()) continue;
    const std::string& header = row[0].get_ref<const std::string&>();
    std::optional<std::uint64_t>* target = header == "unique_users"  ? &unique_users
                                           : header == "total_users" ? &total_users
                                                                     : nullptr;
    // Rows with other names are ignored; a name met twice keeps the later row's count.
    if (target == nullptr) continue;
    if (row.size() < 2) return platform::Error{fmt::format("the {} row has no count", header)};
    // A JSON number written as a non-negative whole number (the reader keeps such numbers
    // unsigned; fractions, exponents, negatives and -0 are not).
    if (!row[1].is_number_unsigned()) {
      return platform::Error{fmt::format("the {} count {} is not a whole number", header, compact(row[1]))};
    }
    *target = row[1].get<std::uint64_t>();
  }
  if (!unique_users) return platform::Error{"the reply has no unique_users row"};
  if (!total_users) return platform::Error{"the reply has no total_users row"};
  return PostHogResult{*unique_users, *total_users};
}

// Built from the stem without ".json", the dates of both bounds and 16 hexadecimal digits of a
// digest of the base URL, project id and query body, so a changed setting or period leads to a
// different file. The api key is not part of the name.
std::string posthog_cache_file_name(std::string_view cache_file, const QueryPeriod& period, std::string_view base_url,
                                    std::string_view project_id, std::string_view body) {
  const std::string digest = platform::digest::sha256_hex(fmt::format("{}\n{}\n{}", base_url, project_id, body));
  std::string_view stem = cache_file;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  // The dates of "%Y-%m-%d %H:%M:%S": the time is always midnight.
  const auto date_of = [](std::string_view when) { return when.substr(0, when.find(' ')); };
  return fmt::format("{}_{}_{}_{}.json", stem, date_of(period.from), date_of(period.to), digest.substr(0, 16));
}

ReportResult posthog_run_report(const PostHogReportSpec& spec, const QueryPeriod& period, std::string_view api_key,
                                std::string_view project_id, const queries::Client& client,
                                const QueryValues& values) {
  auto log = report_logger();
  // The query text holds the period and every setting that decides the counts.
  const std::string body = posthog_fill_query(spec.query_template, period, values);
  const std::string cache_file = posthog_cache_file_name(spec.cache_file, period, client.base_url, project_id, body);
  if (auto cached = cache::cache_read(cache_file, cache::REPORT_CACHE_MAX_AGE_MINUTES)) {
    // log_cached_text only decides how the cached text is logged, not whether it is used.
    switch (spec.log_cached_text) {
      case CachedTextLog::none: log->info("Using cached PostHog {} data", spec.label); break;
      case CachedTextLog::after_blank:
        log->info("Using cached PostHog {} data {}", spec.label, platform::log::lazy([&] { return platform::text::debug_quote(*cached); }));
        break;
      case CachedTextLog::after_colon:
        log->info("Using cached PostHog {} data: {}", spec.label, platform::log::lazy([&] { return platform::text::debug_quote(*cached); }));
        break;
    }
    auto value = json::parse(*cached);
    // A cached text that is not JSON returns an error rather than fetching again.
    if (!value) return platform::Error{value.error().message};
    // Cached counts are parsed and range-checked again, since the cached text is the raw reply.
    return storable_counts(value.value());
  }

  log->info("Fetching PostHog {} data", spec.label);
  if (spec.log_body) log->debug("{}", platform::log::lazy([&] { return platform::text::debug_quote(body); }));
  auto answer = queries::posthog_post_query(body, api_key, project_id, client);
  if (!answer) return std::move(answer).error();
  const json::Value& reply = *answer;
  if (spec.log_reply) log->info("result ??? {}", platform::log::lazy([&] { return pretty(reply); }));
  // Only an answer whose counts can be stored is kept for the next run.
  ReportResult counts = storable_counts(reply);
  // Counts that do not parse or fit are returned as the error, and the reply is not cached.
  if (!counts) return counts;
  // The compact raw reply is cached, not the counts, so a cache hit goes through the same parsing.
  if (auto written = cache::cache_write(cache_file, compact(reply)); !written) {
    log->info("Failed to save PostHog {} cache: {}", spec.label, written.error().message);
  }
  return counts;
}

platform::sqlite_db::Result<int> posthog_store_counts(platform::sqlite_db::Connection& db, std::string_view date,
                                                   std::string_view name, const PostHogResult& result) {
  // Parameters are passed in the order date, name, unique users, total users, the counts as
  // decimal text.
  return db.execute(kPosthogUpsert, {std::string(date), std::string(name), std::to_string(result.unique_users),
                                     std::to_string(result.total_users)});
}

// Reports through console::stop the first setting that fails: the client, built from posthog_url
// and the limits, before the query values.
void posthog_require_settings(const settings::Settings& settings) {
  auto client = queries::posthog_client_new(settings.posthog_url, settings.limits);
  if (!client) {
    platform::console::stop("Failed to create the PostHog client",
                            fmt::format("{}: {}", settings::kPosthogUrlVar, client.error().message));
  }
  if (auto checked = posthog_check_query_values(posthog_query_values_from_settings(settings)); !checked) {
    platform::console::stop("Invalid PostHog query setting", checked.error().message);
  }
}

platform::Status<> posthog_record_weekly_usage(const std::string& api_key, const std::string& project_id,
                                               platform::sqlite_db::Connection& db,
                                               platform::progress_bars::MultiProgress& group,
                                               const settings::Settings& settings) {
  auto log = logger();
  platform::progress_bars::Bar bar = group.add(platform::progress_bars::Bar(5));
  bar.set_message("Getting values from Posthog");

  // The client and the query values are checked before any report, so a bad setting sends
  // nothing at all.
  auto client = queries::posthog_client_new(settings.posthog_url, settings.limits);
  const QueryValues values = posthog_query_values_from_settings(settings);
  // When either check fails, the bar is finished before posthog_require_settings reports which
  // setting is wrong.
  if (!client || !posthog_check_query_values(values)) {
    bar.finish();
    posthog_require_settings(settings);
  }

  // The period runs from the start of last Monday to the start of this Monday, and the counts are
  // stored under this Monday's date.
  const QueryPeriod period{week_dates::week_last_monday_start_text(), week_dates::week_this_monday_start_text()};
  const std::string report_date = week_dates::week_this_monday_text();
  log->info("dates: {}, {}, {}", period.to, report_date, period.from);

  std::optional<platform::Error> failure;
  // Only the first error is kept to return; later ones are printed and otherwise dropped.
  const auto keep_first = [&](platform::Error reported) {
    if (!failure) failure = std::move(reported);
  };
  for (std::string_view name : POSTHOG_REPORT_NAMES) {
    bar.set_message(fmt::format("Getting values for {}", name));
    const PostHogReportSpec* spec = posthog_find_report(name);
    if (spec == nullptr) continue;
    auto report = posthog_run_report(*spec, period, api_key, project_id, *client, values);
    if (!report) {
      // Control characters in the message are escaped before it is printed, since it may carry
      // text from the reply.
      platform::Error reported{
          fmt::format("Error querying PostHog for {}: {}", name, platform::text::escape_controls(report.error().message))};
      platform::console::print_direct(reported.message + "\n");
      keep_first(std::move(reported));
      continue;
    }
    const PostHogResult& counts = *report;
    log->info("posthog_result: {}", posthog_result_debug_format(counts));
    // Each report's counts are stored under report_date and its name.
    auto stored = posthog_store_counts(db, report_date, name, counts);
    if (stored.ok()) {
      log->info("ok: {}", stored.value());
    } else {
      log->info("err: {}", platform::log::lazy([&] { return platform::sqlite_db::pretty(stored.error()); }));
      platform::Error reported{fmt::format("PostHog report {}: the counts could not be stored: {}", name,
                                           platform::text::escape_controls(stored.error().message))};
      platform::console::print_error(reported.message + "\n");
      keep_first(std::move(reported));
    }
  }
  bar.finish();
  // Every report has been tried by now; the first error, if any, is the result.
  if (failure) return *std::move(failure);
  return platform::Done{};
}

}  // namespace varnelo::posthog
