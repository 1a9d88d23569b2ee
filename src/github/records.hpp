#pragma once
// The records that the GitHub CLI prints as JSON (`gh issue view --json`, `gh project list
// --format json`, `gh search issues --json`) and their readers. Every field is optional; a
// member the record does not declare is skipped. The records are only ever read.
// It writes no log records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.hpp"

namespace varnelo::github::records {

namespace json = varnelo::platform::json;

// The milestone of an issue.
struct Milestone {
  std::optional<std::uint32_t> number;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> dueOn;
};

// The issue or note behind a project item.
struct ProjectContent {
  std::optional<std::string> body;
  std::optional<std::uint32_t> number;
  std::optional<std::string> repository;
  std::optional<std::string> title;
  std::optional<std::string> type;
  std::optional<std::string> url;
};

// The milestone of a project item (no number).
struct ProjectMilestone {
  std::optional<std::string> description;
  std::optional<std::string> dueOn;
  std::optional<std::string> title;
};

// One project, project item or found issue. The keys "end date", "start date" and
// "shipped date" fill end_date, start_date and shipped_date.
struct GithubProjectItem {
  std::optional<std::vector<std::string>> assignees;
  std::optional<ProjectContent> content;
  std::optional<std::string> end_date;
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> labels;
  std::optional<ProjectMilestone> milestone;
  std::optional<std::string> repository;
  std::optional<std::string> start_date;
  std::optional<std::string> status;
  std::optional<std::string> title;
  std::optional<std::string> shipped_date;
  std::optional<std::string> body;
};

// One issue as `gh issue view <id> --json ...` prints it.
struct GithubIssue {
  std::optional<std::string> body;
  std::optional<bool> closed;
  std::optional<std::string> closedAt;
  std::optional<std::vector<json::Value>> labels;
  std::optional<Milestone> milestone;
  std::optional<std::uint32_t> number;
  std::optional<std::vector<json::Value>> projectCards;
  std::optional<std::vector<GithubProjectItem>> projectItems;
  std::optional<std::vector<json::Value>> reactionGroups;
  std::optional<std::string> title;
  std::optional<std::string> url;
};

// The answer of `gh project list --format json`.
struct GhProjectResponse {
  std::optional<std::vector<GithubProjectItem>> projects;
  std::optional<std::int16_t> totalCount;
};

// Record readers: one record in object or array form from the reader's position; the reader
// is left just behind it. Errors are "invalid type: ..., expected struct {Name}",
// "duplicate field `{key}`", "invalid length {n}, expected struct {Name} with {N} elements"
// or the reader's own, with their position.
json::Result<GithubIssue> gh_json_read_github_issue(json::Reader& reader);
json::Result<Milestone> gh_json_read_milestone(json::Reader& reader);
json::Result<GithubProjectItem> gh_json_read_project_item(json::Reader& reader);
json::Result<ProjectContent> gh_json_read_project_content(json::Reader& reader);
json::Result<ProjectMilestone> gh_json_read_project_milestone(json::Reader& reader);
json::Result<GhProjectResponse> gh_json_read_project_response(json::Reader& reader);

// Optional-field readers: the literal null gives an absent field, any other value is read
// by the inner rule.
json::Result<std::optional<std::string>> gh_json_read_optional_string(json::Reader& reader);
json::Result<std::optional<bool>> gh_json_read_optional_bool(json::Reader& reader);
json::Result<std::optional<std::uint32_t>> gh_json_read_optional_u32(json::Reader& reader);
json::Result<std::optional<std::int16_t>> gh_json_read_optional_i16(json::Reader& reader);
json::Result<std::optional<std::vector<std::string>>> gh_json_read_optional_string_list(json::Reader& reader);
json::Result<std::optional<std::vector<json::Value>>> gh_json_read_optional_value_list(json::Reader& reader);
json::Result<std::optional<std::vector<GithubProjectItem>>> gh_json_read_optional_project_items(json::Reader& reader);
json::Result<std::optional<Milestone>> gh_json_read_optional_milestone(json::Reader& reader);
json::Result<std::optional<ProjectContent>> gh_json_read_optional_project_content(json::Reader& reader);
json::Result<std::optional<ProjectMilestone>> gh_json_read_optional_project_milestone(json::Reader& reader);

// Whole texts (only whitespace may follow the value, else "trailing characters"):
// the output of `gh issue view <id> --json ...`,
json::Result<GithubIssue> github_issue_from_str(std::string_view text);
// the output of `gh project list --owner <organisation> --format json`,
json::Result<GhProjectResponse> project_response_from_str(std::string_view text);
// and the closed-issues text of one project, where the literal null gives no list.
json::Result<std::optional<std::vector<GithubProjectItem>>> closed_issues_from_str(std::string_view text);
// The number of issues in such a text, read and checked as above but without keeping them.
json::Result<std::optional<std::size_t>> closed_issues_count_from_str(std::string_view text);

}  // namespace varnelo::github::records
