#pragma once
// The issues of one GitHub project of the organisation closed last week and this week so far,
// as the JSON text `gh search issues` prints, cached for 15 minutes per project.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::github::issues {

// The organisation whose projects are searched.
inline constexpr std::string_view kOrganisation = "koltworks";

// The fields asked of every found issue.
inline constexpr std::string_view kSearchFields =
    "author,closedAt,authorAssociation,body,commentsCount,createdAt,id,isLocked,isPullRequest,number,state,title,"
    "updatedAt,url";

// "{project}_open_issues.json", the project percent-encoded but for letters, digits, "-", "_"
// and a "." that does not lead.
std::string closed_issues_cache_file(std::string_view project);

// The jq filter that keeps the issues closed strictly between `start` and `end` 00:00:00 UTC
// (both "%Y-%m-%d").
std::string closed_issues_filter(std::string_view start, std::string_view end);

// The ten arguments of `gh` for the search of `project` between `start` and `end`.
std::vector<std::string> closed_issues_search_args(std::string_view project, std::string_view start,
                                                   std::string_view end);

// The search's JSON text for `project` (used as it stands) between last week's Monday and next
// week's Monday: from the cache while it is at most 15 minutes old, else from `gh` (standard
// input closed) and then cached. Nothing when `gh` fails (its standard error is logged); stops
// the process (status 101) when `gh` cannot be started.
std::optional<std::string> github_issues_fetch_closed(const std::string& project);

}  // namespace varnelo::github::issues
