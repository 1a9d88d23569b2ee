#pragma once
// The local state files: the records stored in YAML, their readers and writers, where each file
// lives, and the load and save operations with their merge rules and time stamps. The parts
// live in storage_yaml.cpp, storage_debug.cpp, storage_paths.cpp, storage_merge.cpp,
// storage_files.cpp, first_run.cpp and show_pr_template.cpp.
//
//   <base>/.commit_message/<branch file name>   BranchYamlConfig (see storage_branch_file_name)
//   <base>/.commit_message/repo.yaml            RepoYamlConfig
//   <base>/.commit_message/github.yaml          GithubYamlConfig
//   <config root>/.config/quillkit.yaml         GlobalYamlConfig (written once, never read)
//
// Every save writes the whole file anew through a temporary file and a rename.
// Log target: "varnelo::storage".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/yaml.hpp"

namespace varnelo::storage {

// ---------------------------------------------------------------------------------------------
// Records

// One branch's saved state.
struct BranchYamlConfig {
  std::string branch_name;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> pr_template;
  std::optional<std::string> commit_message;
  std::optional<std::vector<std::string>> additional_message;
  std::optional<std::int32_t> last_commit_exit_code;
  std::optional<std::string> issue_id;
  std::optional<std::string> issue_name;
  std::optional<std::string> issue_description;
  std::optional<std::string> claude_suggestion;
  bool operator==(const BranchYamlConfig&) const = default;
};

// Per repository: the GitHub project and milestone chosen last.
struct RepoYamlConfig {
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> github_project;
  std::optional<std::string> github_milestone;
  bool operator==(const RepoYamlConfig&) const = default;
};

// One repository of the user.
struct GithubSpace {
  std::int64_t id = 0;
  std::string name;
  std::string full_name;
  std::string url;
  std::string description;  // empty when the repository has none
  bool operator==(const GithubSpace&) const = default;
};

// The saved list of the user's repositories.
struct GithubYamlConfig {
  std::optional<std::vector<GithubSpace>> github_spaces;
  std::string created_at;
  std::optional<std::string> updated_at;
  bool operator==(const GithubYamlConfig&) const = default;
};

// The global settings.
struct GlobalYamlConfig {
  std::optional<std::string> editor;
  bool operator==(const GlobalYamlConfig&) const = default;
};

// Readers: the whole file content to a record, or the reader's error (its text() is what gets
// logged or shown).
platform::yaml::Expected<BranchYamlConfig> branch_config_from_yaml(std::string_view content);
platform::yaml::Expected<RepoYamlConfig> repo_config_from_yaml(std::string_view content);
platform::yaml::Expected<GithubYamlConfig> github_config_from_yaml(std::string_view content);
// One element of `github_spaces`; `path` names it in errors ("github_spaces[0]").
platform::yaml::Expected<GithubSpace> github_space_from_yaml(const platform::yaml::Node& node,
                                                             const std::string& path);

// Writers: every key in declaration order, absent values as null.
platform::yaml::Expected<std::string> branch_config_to_yaml(const BranchYamlConfig& config);
platform::yaml::Expected<std::string> repo_config_to_yaml(const RepoYamlConfig& config);
platform::yaml::Expected<std::string> github_config_to_yaml(const GithubYamlConfig& config);
platform::yaml::Expected<std::string> global_config_to_yaml(const GlobalYamlConfig& config);
platform::yaml::Value github_space_to_yaml(const GithubSpace& space);

// Diagnostic one-line forms for log records: BranchYamlConfig { branch_name: "x", ... }.
std::string debug(const BranchYamlConfig& config);
std::string debug(const RepoYamlConfig& config);
std::string debug(const GithubSpace& space);
std::string debug(const GithubYamlConfig& config);
std::string debug(const std::optional<std::vector<GithubSpace>>& spaces);

// ---------------------------------------------------------------------------------------------
// Where the files are

// `<base>/.commit_message`.
std::string storage_directory(const std::string& base_directory);

// The branch file's name inside `.commit_message`, ".yaml" included. "/", "\\", "%", control
// characters and the characters Windows refuses in file names (<>:"|?*) are percent-encoded
// ("feature/x" -> "feature%2Fx.yaml"), so every branch file sits directly in the folder; other
// names are kept as they are ("12-fix" -> "12-fix.yaml"). The branch names "repo" and
// "github" get their first letter encoded so they cannot take the place of repo.yaml or
// github.yaml.
std::string storage_branch_file_name(std::string_view branch);

// The branch a file name in `.commit_message` belongs to (the reverse of the above); nothing
// for names that no branch maps to (no ".yaml" suffix, repo.yaml, github.yaml, malformed
// escapes).
std::optional<std::string> storage_branch_from_file_name(std::string_view file_name);

// `<base>/.commit_message/<branch file name>`.
std::string storage_branch_file_path(std::string_view branch, const std::string& base_directory);

// `<base>/.commit_message/repo.yaml` and `<base>/.commit_message/github.yaml`.
std::string storage_repo_file_path(const std::string& base_directory);
std::string storage_github_file_path(const std::string& base_directory);

// ---------------------------------------------------------------------------------------------
// Time stamps and merge rules (pure; the savers use them)

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string storage_timestamp();

// The values a branch save may set, in the order the callers give them; absent ones keep the
// stored value. Use designated initializers: {.pr_template = text}.
struct BranchConfigValues {
  std::optional<std::string> pr_template = std::nullopt;
  std::optional<std::string> commit_message = std::nullopt;
  std::optional<std::vector<std::string>> additional_message = std::nullopt;
  std::optional<std::int32_t> last_commit_exit_code = std::nullopt;
  std::optional<std::string> issue_id = std::nullopt;
  std::optional<std::string> issue_name = std::nullopt;
  std::optional<std::string> issue_description = std::nullopt;
  std::optional<std::string> claude_suggestion = std::nullopt;
};

// A new record (no `stored`) or the stored one with the given values put in; `updated_at`
// becomes `stamp`. A new record without an exit code stores 1.
BranchYamlConfig merge_branch_config(std::optional<BranchYamlConfig> stored, std::string_view branch,
                                     BranchConfigValues values, const std::string& stamp);
RepoYamlConfig merge_repo_config(std::optional<RepoYamlConfig> stored, std::optional<std::string> github_project,
                                 std::optional<std::string> github_milestone, const std::string& stamp);
GithubYamlConfig merge_github_config(std::optional<GithubYamlConfig> stored,
                                     std::optional<std::vector<GithubSpace>> github_spaces,
                                     const std::string& stamp);

// ---------------------------------------------------------------------------------------------
// Operations. The savers have no failure result: they stop the run (status 101) with
// "Failed to open file", "Failed to parse YAML", "Failed to create file", "Failed to write YAML"
// or "Failed to create directory", then the path in quotes and why, leaving the old file as it
// was.

// The branch's record; nothing when the file is missing, unreadable or does not parse.
std::optional<BranchYamlConfig> storage_load_branch_config(std::string_view branch,
                                                           const std::string& base_directory);

// A state file larger than this is no record of ours; reading it whole would only exhaust memory.
inline constexpr std::size_t kStateFileLimit = 64u * 1024u * 1024u;

// The commit flow's read before it commits: nothing when there is no branch file; stops (status
// 101, with the file's path and why) when the file is there but is no usable record, so no
// commit is made that could not be recorded. The file is left as it is.
std::optional<BranchYamlConfig> storage_read_branch_config_or_stop(std::string_view branch,
                                                                   const std::string& base_directory);

// True when the branch file does not exist yet; creates `.commit_message` on the way.
bool storage_branch_config_is_new(std::string_view branch, const std::string& base_directory);

// The commit flow's check before it commits: the state folder (`.commit_message`) must be a
// folder this run may create files in, or, when missing, one it may create. Stops (status 101,
// naming the folder and why) otherwise, so that no commit is made whose attempt could not be
// recorded; nothing is created.
void storage_check_state_folder(const std::string& base_directory);

// Creates or updates the branch file with the given values.
void storage_save_branch_config(std::string_view branch, const std::string& base_directory,
                                BranchConfigValues values);

// The same save without the stop: why it failed, naming the file ("Failed to write YAML:
// \"./.commit_message/b.yaml\": No space left on device (os error 28)"), the stored file then left
// as it was.
platform::Status<> storage_try_save_branch_config(std::string_view branch, const std::string& base_directory,
                                                  BranchConfigValues values);

// The repository record; a missing file is created first (with neither project nor milestone).
// Nothing when the file does not parse.
std::optional<RepoYamlConfig> storage_load_repo_config(const std::string& base_directory);

// Creates or updates repo.yaml; gives the record as written.
RepoYamlConfig storage_save_repo_config(const std::string& base_directory, std::optional<std::string> github_project,
                                        std::optional<std::string> github_milestone);

// The saved spaces; nothing (with an info record saying why) when missing or unusable.
std::optional<GithubYamlConfig> storage_load_github_config(const std::string& base_directory);

// Creates or updates github.yaml; a given list replaces the stored one whole.
void storage_save_github_spaces(const std::string& base_directory,
                                std::optional<std::vector<GithubSpace>> github_spaces);

// First-run set-up of `<config root>/.config/quillkit.yaml` (config root: `config_directory`
// when not empty, else the profile folder). Returns only when the file exists. When it is
// missing, `check_editor` (the caller's first-run question, which may end the run) is asked
// before the file is written.
void storage_init_global_config(const std::string& config_directory, const std::function<void()>& check_editor);

// Writes `content` into a new private file (mode 0600, a unique name "<stem>XXXXXX<suffix>")
// in the state folder, which is created as a save creates it, and gives its path; the reason
// when the file cannot be written.
platform::Expected<std::string> storage_save_private_file(const std::string& base_directory, std::string_view stem,
                                                          std::string_view suffix, std::string_view content);

// `branch show-pr-template`: prints the stored PR template (or why there is none) and gives
// the command's status: 0, or 1 when standard output could not be written (said on standard
// error); stops when the branch file does not parse.
int storage_show_pr_template(std::string_view branch, const std::string& base_directory);

}  // namespace varnelo::storage
