#pragma once
// The issues of one GitHub project of the organisation closed last week and this week so far,
// as the JSON text `gh search issues` prints, cached for 15 minutes per project.
// Log target: "varnelo::github::issues".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "state/settings.hpp"
#include "state/week_dates.hpp"

namespace varnelo::github::issues {

// The fields asked of every found issue.
inline constexpr std::string_view kSearchFields =
    "author,closedAt,authorAssociation,body,commentsCount,createdAt,id,isLocked,isPullRequest,number,state,title,"
    "updatedAt,url";

// "{project}_open_issues_{start}_{end}_{key}.json", the project percent-encoded but for
// letters, digits, "-", "_" and a "." that does not lead. The period is part of the name: a
// search made just before midnight on Sunday never answers for the week that starts after it.
// `key` is a short hash of what else decides the answer (the search's arguments, the GitHub
// host gh asks), so a file made by another query or host is never read.
std::string closed_issues_cache_file(std::string_view project, std::string_view start, std::string_view end,
                                     std::string_view key);

// The `key` of closed_issues_cache_file: 16 hex digits of a digest of the search arguments and
// the host gh is pointed at (GH_HOST, empty when unset).
std::string closed_issues_cache_key(const std::vector<std::string>& search_args, std::string_view gh_host);

// The most issues one search gives (`--limit`; gh's own cap). An answer of that many may
// have left issues out.
inline constexpr int kSearchLimit = 1000;

// The jq filter that keeps the issues closed strictly between `start` and `end` 00:00:00 UTC
// (both "%Y-%m-%d"). When the search gave kSearchLimit issues it gives instead
// {"limit_reached": <count>}, since only the filter sees the answer before it is cut down.
std::string closed_issues_filter(std::string_view start, std::string_view end);

// The arguments of `gh` for the search of `project` between `start` and `end`: the ten of the
// filtered search, then `--closed <start>..<the day before end>` and `--limit 1000`, so that
// the search itself keeps to the period and gives all of it; the filter judges the bounds.
std::vector<std::string> closed_issues_search_args(std::string_view project, const week_dates::Date& start,
                                                   const week_dates::Date& end);

// Judges an answer before it is used or cached: Done when it is usable, else why not.
using AnswerCheck = std::function<platform::Status<>(std::string_view text)>;

// The search's JSON text for `project` (used as it stands) between last week's Monday and next
// week's Monday: from the cache while it is at most 15 minutes old, else from `gh` (standard
// input closed) and then cached. When `gh` fails, the error "gh search failed: {reason}" (its
// standard error, trimmed and with control characters escaped, or its exit status); when it
// runs past the settings' gh_timeout_seconds or its answer reached kSearchLimit, an error saying so.
// `check` (when given) judges every answer, cached or fresh: a refused one gives its message
// as the error and a fresh one is not cached. Stops the run (status 101) when `gh` cannot be
// started.
platform::Expected<std::string> github_issues_fetch_closed(const std::string& project,
                                                           const settings::Settings& settings,
                                                           const AnswerCheck& check = {});

}  // namespace varnelo::github::issues
