// The records' one-line diagnostic forms for log records.
#include "state/storage.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace varnelo::storage {
namespace {

namespace text = platform::text;

// Builds a bracketed list of quoted items joined by ", ", so {"a", "b"} gives ["a", "b"] with
// debug_quote's quoting and an empty vector gives "[]".
std::string debug_text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(items[i]);
  }
  return out + "]";
}

// An absent list prints None and a present one prints Some([...]). An empty present list prints
// Some([]), so absent and empty stay apart in the log.
std::string debug_optional_list(const std::optional<std::vector<std::string>>& items) {
  return items ? "Some(" + debug_text_list(*items) + ")" : "None";
}

// A present value prints bare inside Some, so 1 gives "Some(1)"; an absent one prints None.
std::string debug_optional_int(const std::optional<std::int32_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// Joins the pairs as "key: value" in the order given, between "Name { " and " }". The values must
// already be rendered, because nothing is quoted here.
std::string debug_record(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out = std::string(name) + " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
  }
  return out + " }";
}

}  // namespace

// Fields follow the struct's declaration order. Required strings are always quoted, and optional
// ones go through debug_optional, so a missing value reads as None rather than as an empty string.
std::string debug(const BranchYamlConfig& c) {
  return debug_record("BranchYamlConfig",
                      {{"branch_name", text::debug_quote(c.branch_name)},
                       {"created_at", text::debug_quote(c.created_at)},
                       {"updated_at", text::debug_optional(c.updated_at)},
                       {"pr_template", text::debug_optional(c.pr_template)},
                       {"commit_message", text::debug_optional(c.commit_message)},
                       {"additional_message", debug_optional_list(c.additional_message)},
                       {"last_commit_exit_code", debug_optional_int(c.last_commit_exit_code)},
                       {"issue_id", text::debug_optional(c.issue_id)},
                       {"issue_name", text::debug_optional(c.issue_name)},
                       {"issue_description", text::debug_optional(c.issue_description)},
                       {"claude_suggestion", text::debug_optional(c.claude_suggestion)}});
}

std::string debug(const RepoYamlConfig& c) {
  return debug_record("RepoYamlConfig", {{"created_at", text::debug_quote(c.created_at)},
                                         {"updated_at", text::debug_optional(c.updated_at)},
                                         {"github_project", text::debug_optional(c.github_project)},
                                         {"github_milestone", text::debug_optional(c.github_milestone)}});
}

// The id prints unquoted through to_string. The description is quoted even when empty, so a
// repository without one shows as "".
std::string debug(const GithubSpace& s) {
  return debug_record("GithubSpace", {{"id", std::to_string(s.id)},
                                      {"name", text::debug_quote(s.name)},
                                      {"full_name", text::debug_quote(s.full_name)},
                                      {"url", text::debug_quote(s.url)},
                                      {"description", text::debug_quote(s.description)}});
}

// Uses the same Some/None shape as the string lists, with each element rendered in its full
// GithubSpace form.
std::string debug(const std::optional<std::vector<GithubSpace>>& spaces) {
  if (!spaces) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < spaces->size(); ++i) {
    if (i > 0) out += ", ";
    out += debug((*spaces)[i]);
  }
  return out + "])";
}

// The space list comes first because that is the struct's declaration order.
std::string debug(const GithubYamlConfig& c) {
  return debug_record("GithubYamlConfig", {{"github_spaces", debug(c.github_spaces)},
                                           {"created_at", text::debug_quote(c.created_at)},
                                           {"updated_at", text::debug_optional(c.updated_at)}});
}

}  // namespace varnelo::storage
