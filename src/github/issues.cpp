#include "github/issues.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "state/cache.hpp"
#include "state/gh.hpp"
#include "state/settings.hpp"
#include "platform/console.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/week_dates.hpp"

namespace varnelo::github::issues {
namespace {

namespace cache = directories::cache;

std::shared_ptr<spdlog::logger> logger() { return platform::log::get("varnelo::github::issues"); }

// True when the filter answered {"limit_reached": n}: a list, the usual answer, is never
// parsed here.
bool reached_search_limit(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return false;
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  return answer.is_object() && answer.contains("limit_reached");
}

}  // namespace

std::string closed_issues_cache_file(std::string_view project, std::string_view start, std::string_view end,
                                     std::string_view key) {
  // The project comes from the command line: anything but a plain name character is
  // percent-encoded, so "../x" or "a/b" cannot reach a file outside the cache folder.
  std::string name;
  for (const char c : project) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '_' || (byte == '.' && !name.empty());
    if (plain) name += c;
    else name += fmt::format("%{:02X}", byte);
  }
  return fmt::format("{}_open_issues_{}_{}_{}.json", name, start, end, key);
}

std::string closed_issues_cache_key(const std::vector<std::string>& search_args, std::string_view gh_host) {
  // Each argument ends in a NUL, which no argument holds, so no two vectors give one text.
  std::string text;
  for (const std::string& arg : search_args) (text += arg) += '\0';
  text += gh_host;
  return platform::digest::sha256_hex(text).substr(0, 16);
}

std::string closed_issues_filter(std::string_view start, std::string_view end) {
  // jq reads both times as UTC; the two blanks after the fifth "|" are part of the filter.
  return fmt::format(
      "if length >= {} then {{\"limit_reached\": length}} else "
      "map(select((.closedAt | strptime(\"%Y-%m-%dT%H:%M:%SZ\") | mktime) > (\"{}\" | strptime(\"%Y-%m-%d\") | "
      "mktime) and (.closedAt |  strptime(\"%Y-%m-%dT%H:%M:%SZ\") | mktime) < (\"{}\" | strptime(\"%Y-%m-%d\") | "
      "mktime))) end",
      kSearchLimit, start, end);
}

std::vector<std::string> closed_issues_search_args(std::string_view project, const week_dates::Date& start,
                                                   const week_dates::Date& end) {
  const std::string start_text = week_dates::date_text(start);
  const std::string end_text = week_dates::date_text(end);
  // GitHub's date ranges include both ends: up to the Sunday before `end`.
  const week_dates::Date last_day{std::chrono::sys_days{end} - std::chrono::days{1}};
  return {"search",
          "issues",
          "--state",
          "closed",
          "--json",
          std::string(kSearchFields),
          "--project",
          fmt::format("{}/{}", settings::kGithubOrganisation, project),
          "-q",
          closed_issues_filter(start_text, end_text),
          "--closed",
          start_text + ".." + week_dates::date_text(last_day),
          "--limit",
          std::to_string(kSearchLimit)};
}

platform::Expected<std::string> github_issues_fetch_closed(const std::string& project,
                                                           const settings::Settings& settings,
                                                           const AnswerCheck& check) {
  const week_dates::Date start = week_dates::week_last_monday();
  const week_dates::Date end = week_dates::week_next_monday();
  std::vector<std::string> search_args = closed_issues_search_args(project, start, end);
  const std::string cache_file =
      closed_issues_cache_file(project, week_dates::date_text(start), week_dates::date_text(end),
                               closed_issues_cache_key(search_args, settings.gh_host_variable));
  if (auto cached = cache::cache_read(cache_file, cache::REPORT_CACHE_MAX_AGE_MINUTES)) {
    logger()->info("Using cached data for milestone issues from project {}", project);
    if (check) VARNELO_TRY(check(*cached));
    return std::move(*cached);
  }

  auto result = gh::search(std::move(search_args), settings);
  if (!result) platform::console::stop("Failed to execute gh search issues command", result.error().message);

  platform::process::Output& output = *result;
  if (output.timed_out) return platform::Error{gh::did_not_answer("search issues", settings)};
  if (!output.success()) {
    const std::string error_text = platform::text::decode_lossy(output.stderr_bytes);
    logger()->info("Github project item-list command failed for milestone 11: {}", error_text);
    std::string reason = platform::text::escape_controls(platform::text::trim(error_text));
    // One line on the terminal: a long or multi-line message is cut at its first line.
    if (const std::size_t cut = reason.find('\n'); cut != std::string::npos) {
      reason = platform::text::trim(reason.substr(0, cut)) + " ...";
    }
    if (reason.empty()) reason = platform::process::describe_status(output);
    return platform::Error{"gh search failed: " + reason};
  }
  // Answers run to tens of megabytes: the text takes over the bytes instead of copying them.
  std::string text = platform::text::decode_lossy_owned(std::move(output.stdout_bytes));
  if (reached_search_limit(text)) {
    return platform::Error{fmt::format("the search reached its limit of {} issues: the answer may be cut", kSearchLimit)};
  }
  if (check) VARNELO_TRY(check(text));
  if (auto written = cache::cache_write(cache_file, text); !written) {
    logger()->info("Failed to save cache for project {}: {}", project, written.error().message);
  }
  return text;
}

}  // namespace varnelo::github::issues
