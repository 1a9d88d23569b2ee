// The save time stamp and the pure merge rules of the savers.
#include "state/storage.hpp"

#include <ctime>

#include "platform/console.hpp"

namespace varnelo::storage {

// Reads the clock once and renders it on the local clock as year-month-day hour:minute:second.
// That is 19 characters, so the 64-byte buffer always holds it and strftime's length is the text's
// length. A local time that cannot be computed ends the run through console::stop.
std::string storage_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) platform::console::stop("Failed to read the local time");
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, length);
}

// ---------------------------------------------------------------------------------------------
// Merge rules

BranchYamlConfig merge_branch_config(std::optional<BranchYamlConfig> stored, std::string_view branch,
                                     BranchConfigValues values, const std::string& stamp) {
  // A stored record is taken whole, and only a new one gets the branch name and created_at, so a
  // later save never changes either. updated_at always becomes the stamp. Each value then
  // overwrites its field only when it is set, so an empty optional never clears anything: a save
  // holding only issue_id keeps a stored commit_message as it was.
  BranchYamlConfig record;
  if (stored) {
    record = std::move(*stored);
  } else {
    record.branch_name = std::string(branch);
    record.created_at = stamp;
    // A new file without an exit code counts as a failed commit; the commit flow only reads
    // that code together with a stored message.
    record.last_commit_exit_code = 1;
  }
  record.updated_at = stamp;
  if (values.pr_template) record.pr_template = std::move(values.pr_template);
  if (values.commit_message) record.commit_message = std::move(values.commit_message);
  if (values.additional_message) record.additional_message = std::move(values.additional_message);
  // This runs after the default above, so a new file saved with an exit code of 0 keeps that 0
  // instead of the 1.
  if (values.last_commit_exit_code) record.last_commit_exit_code = values.last_commit_exit_code;
  if (values.issue_id) record.issue_id = std::move(values.issue_id);
  if (values.issue_name) record.issue_name = std::move(values.issue_name);
  if (values.issue_description) record.issue_description = std::move(values.issue_description);
  if (values.claude_suggestion) record.claude_suggestion = std::move(values.claude_suggestion);
  return record;
}

// The repository record follows the same rule: created_at survives from the stored file, and a
// project-only save leaves the stored milestone in place.
RepoYamlConfig merge_repo_config(std::optional<RepoYamlConfig> stored, std::optional<std::string> github_project,
                                 std::optional<std::string> github_milestone, const std::string& stamp) {
  RepoYamlConfig record;
  if (stored) {
    record = std::move(*stored);
  } else {
    record.created_at = stamp;
  }
  record.updated_at = stamp;
  if (github_project) record.github_project = std::move(github_project);
  if (github_milestone) record.github_milestone = std::move(github_milestone);
  return record;
}

GithubYamlConfig merge_github_config(std::optional<GithubYamlConfig> stored,
                                     std::optional<std::vector<GithubSpace>> github_spaces,
                                     const std::string& stamp) {
  GithubYamlConfig record;
  if (stored) {
    record = std::move(*stored);
  } else {
    record.created_at = stamp;
  }
  record.updated_at = stamp;
  if (github_spaces) record.github_spaces = std::move(github_spaces);
  return record;
}

}  // namespace varnelo::storage
