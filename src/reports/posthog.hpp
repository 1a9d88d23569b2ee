#pragma once
// Last week's PostHog user counts of the built-in reports, stored in the report database under
// this week's Monday. Each report's reply is cached for 15 minutes; a failed report prints one
// line on standard output and the next one runs.
// Log targets: "varnelo::posthog", "varnelo::utils::posthog::queries".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_reader.hpp"
#include "platform/progress_bars.hpp"
#include "platform/sqlite_db.hpp"
#include "reports/queries.hpp"
#include "state/settings.hpp"

namespace varnelo::posthog {

// The counts of one report.
struct PostHogResult {
  std::uint64_t unique_users = 0;  // distinct persons with at least one page view
  std::uint64_t total_users = 0;   // page views
  bool operator==(const PostHogResult&) const = default;
};

// "PostHogResult {\n    unique_users: 12,\n    total_users: 340,\n}".
std::string posthog_result_debug_format(const PostHogResult& result);

// The reports a run performs, in this order; also the `event` of their rows.
inline constexpr std::array<std::string_view, 3> POSTHOG_REPORT_NAMES = {"zev_services", "quenby_app_external",
                                                                         "kolt_app_internal"};

// Whether the "Using cached ..." record goes on with the cached text, and how.
enum class CachedTextLog { none, after_blank, after_colon };

// One built-in report.
struct PostHogReportSpec {
  std::string_view name;
  std::string_view cache_file;
  std::string_view label;           // the report's words in its log records
  std::string_view query_template;  // the request body with {placeholders}
  CachedTextLog log_cached_text = CachedTextLog::none;
  bool log_reply = false;  // the fetched reply is logged
  bool log_body = false;   // the body is logged (debug) before the request
};

// The request bodies. {from}, {to}, {service_host}, {web_app_host}, {staff_email_pattern},
// {excluded_email_1} and {excluded_email_2} are placeholders; every other brace is JSON.

// Page views of the service host.
inline constexpr std::string_view kServiceQueryTemplate =
    R"({"query":{"kind":"HogQLQuery","query": "SELECT 'unique_users' AS header, count(DISTINCT e.person_id) AS)"
    R"( total FROM events AS e SAMPLE 1 WHERE and(greaterOrEquals(timestamp,)"
    R"( toStartOfInterval(assumeNotNull(toDateTime('{from}')), toIntervalDay(1))), lessOrEquals(timestamp,)"
    R"( assumeNotNull(toDateTime('{to}'))), equals(event, '$pageview'), notIn(person.properties.email,)"
    R"( tuple('{excluded_email_1}', '{excluded_email_2}')), ilike(toString(properties.$current_url),)"
    R"( '%https://{service_host}/%')) ORDER BY 1 DESC LIMIT 50000 UNION ALL SELECT 'total_users' AS header,)"
    R"( count() AS total FROM events AS e SAMPLE 1 WHERE and(greaterOrEquals(timestamp,)"
    R"( toStartOfInterval(assumeNotNull(toDateTime('{from}')), toIntervalDay(1))), lessOrEquals(timestamp,)"
    R"( assumeNotNull(toDateTime('{to}'))), equals(event, '$pageview'), notIn(person.properties.email,)"
    R"( tuple('{excluded_email_1}', '{excluded_email_2}')), ilike(toString(properties.$current_url),)"
    R"( '%https://{service_host}/%')) ORDER BY 1 DESC LIMIT 50000"}})";

// Page views of the web app by staff (e-mail matching the staff pattern), login pages left out.
inline constexpr std::string_view kStaffQueryTemplate =
    R"({"query":{"kind":"HogQLQuery","query": "SELECT 'unique_users' AS header, count(DISTINCT e.person_id) AS)"
    R"( total FROM events AS e SAMPLE 1 WHERE and(greaterOrEquals(timestamp,)"
    R"( toStartOfInterval(assumeNotNull(toDateTime('{from}')), toIntervalDay(1))), lessOrEquals(timestamp,)"
    R"( assumeNotNull(toDateTime('{to}'))), equals(event, '$pageview'), and(notIn(person.properties.email,)"
    R"( tuple('{excluded_email_1}', '{excluded_email_2}')), ifNull(match(person.properties.email,)"
    R"( '{staff_email_pattern}'), 0), notEquals(person.properties.email, NULL)),)"
    R"( and(notILike(toString(properties.$current_url), '%team/user/login%'),)"
    R"( notILike(toString(properties.$current_url), '%client/user/login%'),)"
    R"( ilike(toString(properties.$current_url), '%{web_app_host}%'))) ORDER BY 1 DESC LIMIT 50000 UNION ALL)"
    R"( SELECT 'total_users' AS header, count() AS total FROM events AS e SAMPLE 1 WHERE)"
    R"( and(greaterOrEquals(timestamp, toStartOfInterval(assumeNotNull(toDateTime('{from}')),)"
    R"( toIntervalDay(1))), lessOrEquals(timestamp, assumeNotNull(toDateTime('{to}'))), equals(event,)"
    R"( '$pageview'), and(notIn(person.properties.email, tuple('{excluded_email_1}', '{excluded_email_2}')),)"
    R"( ifNull(match(person.properties.email, '{staff_email_pattern}'), 0), notEquals(person.properties.email,)"
    R"( NULL)), and(notILike(toString(properties.$current_url), '%team/user/login%'),)"
    R"( notILike(toString(properties.$current_url), '%client/user/login%'),)"
    R"( ilike(toString(properties.$current_url), '%{web_app_host}%'))) ORDER BY 1 DESC LIMIT 50000"}})";

// Page views of the web app by everyone else, login pages left out.
inline constexpr std::string_view kExternalQueryTemplate =
    R"({"query":{"kind":"HogQLQuery","query": "SELECT 'unique_users' AS header,count(DISTINCT e.person_id) AS)"
    R"( total FROM events AS e SAMPLE 1 WHERE and(greaterOrEquals(timestamp,)"
    R"( toStartOfInterval(assumeNotNull(toDateTime('{from}')), toIntervalDay(1))), lessOrEquals(timestamp,)"
    R"( assumeNotNull(toDateTime('{to}'))), equals(event, '$pageview'), and(notIn(person.properties.email,)"
    R"( tuple('{excluded_email_1}', '{excluded_email_2}')), ifNull(not(match(toString(person.properties.email),)"
    R"( '{staff_email_pattern}')), 1), notEquals(person.properties.email, NULL),)"
    R"( notEquals(person.properties.email, NULL)), and(notILike(toString(properties.$current_url),)"
    R"( '%team/user/login%'), notILike(toString(properties.$current_url), '%client/user/login%'),)"
    R"( ilike(toString(properties.$current_url), '%{web_app_host}%'))) ORDER BY 1 DESC LIMIT 50000 UNION ALL)"
    R"( SELECT 'total_users' AS header,count() AS total FROM events AS e SAMPLE 1 WHERE)"
    R"( and(greaterOrEquals(timestamp, toStartOfInterval(assumeNotNull(toDateTime('{from}')),)"
    R"( toIntervalDay(1))), lessOrEquals(timestamp, assumeNotNull(toDateTime('{to}'))), equals(event,)"
    R"( '$pageview'), and(notIn(person.properties.email, tuple('{excluded_email_1}', '{excluded_email_2}')),)"
    R"( ifNull(not(match(toString(person.properties.email), '{staff_email_pattern}')), 1),)"
    R"( notEquals(person.properties.email, NULL), notEquals(person.properties.email, NULL)),)"
    R"( and(notILike(toString(properties.$current_url), '%team/user/login%'),)"
    R"( notILike(toString(properties.$current_url), '%client/user/login%'),)"
    R"( ilike(toString(properties.$current_url), '%{web_app_host}%'))) ORDER BY 1 DESC LIMIT 50000"}})";

// The row of a report, replacing that Monday's row of the report.
inline constexpr const char* kPosthogUpsert =
    "INSERT INTO posthog (date, event, unique_users, total_users) VALUES (?1, ?2, ?3, ?4)\n"
    "                                 ON CONFLICT(date, event) DO UPDATE SET unique_users = ?3, total_users = ?4";

// The report of that exact name, or null.
const PostHogReportSpec* posthog_find_report(std::string_view name);

// The deployment values the templates insert as they stand.
struct QueryValues {
  std::string service_host;
  std::string web_app_host;
  std::string staff_email_pattern;
  std::string excluded_email_1;
  std::string excluded_email_2;
};

// The values of VARNELO_POSTHOG_SERVICE_HOST, _WEB_APP_HOST, _STAFF_EMAIL_PATTERN,
// _EXCLUDED_EMAIL_1 and _EXCLUDED_EMAIL_2 (or their defaults).
QueryValues posthog_query_values_from_settings(const settings::Settings& settings);

// Done when every value can stand inside the queries' quotes; else an error naming the
// first variable whose value holds a double quote, a backslash, a single quote or a control
// character (which would end the JSON text or the HogQL string early).
platform::Status<> posthog_check_query_values(const QueryValues& values);

// Last week: {from} is its Monday at 00:00:00, {to} this week's ("%Y-%m-%d %H:%M:%S").
struct QueryPeriod {
  std::string from;
  std::string to;
};

// The template with its placeholders replaced in one pass (inserted values are not scanned
// again); an unknown {word} is left as it stands.
std::string posthog_fill_query(std::string_view query_template, const QueryPeriod& period, const QueryValues& values);

// The counts of one report, or the error (with its message) that stopped it.
using ReportResult = platform::Expected<PostHogResult>;

// The two counts of a reply: the rows ["unique_users", n] and ["total_users", n] of its
// "results" array, n a JSON number written as a non-negative whole number; a later row
// replaces an earlier one and rows whose first cell is another text or not a text are skipped.
// Anything else is not an answer to the query and gives an error naming what is wrong: a reply
// that is not an object or holds an "error" member, no "results" array, a row that is not a
// non-empty array, a count row without its count or whose count is not such a number, and a
// count row missing altogether.
ReportResult posthog_parse_user_counts(const platform::json::Value& reply);

// The cache file of a report for one period, PostHog address, project and query: the report's
// `cache_file` with "_{from date}_{to date}_" and the first 16 hexadecimal digits of the SHA-256
// of the base address, the project id and the request body (joined by line breaks) before
// ".json", so counts asked with another week, project, host or e-mail setting are never taken
// for these.
std::string posthog_cache_file_name(std::string_view cache_file, const QueryPeriod& period, std::string_view base_url,
                                    std::string_view project_id, std::string_view body);

// Runs one report: the cached reply while at most 15 minutes old, else the filled query sent
// through `client` and its reply, cached in compact, member-sorted JSON when it reads as counts
// that the table can hold (each at most the largest 32-bit signed integer; a larger one is the
// report's error, as `usage` could not read it back).
ReportResult posthog_run_report(const PostHogReportSpec& spec, const QueryPeriod& period, std::string_view api_key,
                                std::string_view project_id, const utils::posthog::queries::Client& client,
                                const QueryValues& values);

// Runs the upsert for one report's row; gives the number of rows changed or SQLite's error.
platform::sqlite_db::Result<int> posthog_store_counts(platform::sqlite_db::Connection& db, std::string_view date,
                                                   std::string_view name, const PostHogResult& result);

// Stops the run (status 101) when VARNELO_POSTHOG_URL or a query value is unusable, so a
// run that would be refused is refused before it sends or stores anything.
void posthog_require_settings(const settings::Settings& settings);

// The PostHog step of `progress`: bar 3 in `group`, every report of POSTHOG_REPORT_NAMES in
// order, their rows stored under this week's Monday. A failed report prints "Error querying
// PostHog for {name}: {error}" on standard output (a failed upsert "PostHog report {name}: ..."
// on standard error) and the next one runs. Gives the first of those lines as the error when a
// report failed. Checks the settings first (posthog_require_settings).
platform::Status<> posthog_record_weekly_usage(const std::string& api_key, const std::string& project_id,
                                               platform::sqlite_db::Connection& db,
                                               platform::progress_bars::MultiProgress& group,
                                               const settings::Settings& settings);

}  // namespace varnelo::posthog
