// Loading and saving the state files: the file access with the savers' stops.
#include "state/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/repository_checks.hpp"
#include "state/storage_internal.hpp"

namespace varnelo::storage {
namespace internal {

namespace files = platform::files;
namespace console = platform::console;
namespace text = platform::text;
using platform::Done;

// lstat does not follow links, so only the folder name itself being a symbolic link triggers the
// refusal. A missing folder or an ordinary one returns quietly. The refusal exits with status 1,
// not the savers' 101.
void refuse_linked_state_folder(const std::string& base_directory) {
  const std::string folder = storage_directory(base_directory);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
  console::print_error(fmt::format("The state folder {} is a symbolic link; refusing to read or write state through it\n",
                                   text::debug_quote(folder)));
  console::exit_with(1);
}

// Builds the savers' message shape "<what>: <quoted path>: <why>", which every failure below
// reuses.
platform::Error failure(std::string_view what, const std::string& path, std::string_view why) {
  return platform::Error{fmt::format("{}: {}: {}", what, text::debug_quote(path), why)};
}

void or_stop(const platform::Status<>& status) {
  if (!status) console::stop(status.error().message);
}

// Returns at once when the folder is there. The info record is written only when something is
// created and the caller asked for it.
platform::Status<> ensure_directory(const std::string& folder, bool log_creation) {
  if (files::exists(folder)) return Done{};
  if (log_creation) logger()->info("Creating directory: {}", folder);
  if (auto created = files::create_directories(folder); !created) {
    return failure("Failed to create directory", folder, created.error().message);
  }
  return Done{};
}

// A serializer error and a failure at the write stage both read "Failed to write YAML". A failure
// at any other stage of the atomic write reads "Failed to create file".
platform::Status<> write_yaml_file(const std::string& path, const platform::yaml::Expected<std::string>& yaml_text) {
  if (!yaml_text) return failure("Failed to write YAML", path, yaml_text.error().message);
  if (auto written = files::write_file_atomic(path, yaml_text.value()); !written) {
    const files::WriteFailure& failed = written.error();
    if (failed.stage == files::WriteStage::write) return failure("Failed to write YAML", path, failed.message);
    return failure("Failed to create file", path, failed.message);
  }
  return Done{};
}

// Uses lstat, so a dangling symbolic link counts as present even though its target is missing.
bool name_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace internal

namespace {

namespace files = platform::files;
namespace console = platform::console;
namespace text = platform::text;
using platform::Done;
using namespace internal;
using files::join;

// The state folder's own ignore file: "*" ignores everything in the folder, itself included, so
// no `git add -A` takes our state into a commit.
constexpr std::string_view kIgnoreEverything = "*\n";

// Creates the state folder when missing, with its .gitignore. An existing folder without one
// gets it too, unless git tracks files in it: then the team shares the folder on purpose.
platform::Status<> ensure_state_directory(const std::string& base_directory, bool log_creation) {
  const std::string folder = storage_directory(base_directory);
  // Taken before ensure_directory creates the folder, so a folder made by this call always gets
  // its .gitignore without asking git.
  const bool existed = files::exists(folder);
  VARNELO_TRY(ensure_directory(folder, log_creation));
  const std::string ignore_file = join(folder, ".gitignore");
  // Any existing entry named .gitignore, whatever its content, is left alone.
  if (name_exists(ignore_file)) return Done{};
  // The repository top is the folder's parent. An empty parent, which happens when the base gives
  // a bare relative name, falls back to "." for the git query.
  const std::filesystem::path top = std::filesystem::path(folder).parent_path();
  if (existed && path_utils::git_tracks_files_under(top.empty() ? "." : top.string(), ".commit_message")) return Done{};
  if (auto written = files::write_file_atomic(ignore_file, kIgnoreEverything); !written) {
    return failure("Failed to create file", ignore_file, written.error().message);
  }
  return Done{};
}

// Why `folder`, or the folder that would hold it when it is missing, takes no new file; nothing
// when it does. Only asked, nothing is created.
std::optional<std::string> unwritable_reason(const std::string& folder) {
  // Only probes; nothing is created. faccessat with AT_EACCESS checks the effective ids, and
  // W_OK|X_OK is what adding an entry to a directory needs.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) {
    // lstat sees a link as a non-directory, so a link named like the folder is reported with
    // ENOTDIR's text.
    if (!S_ISDIR(info.st_mode)) return fmt::format("{}: {}", text::debug_quote(folder), files::os_error_text(ENOTDIR));
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return fmt::format("{}: {}", text::debug_quote(folder), files::os_error_text(errno));
    }
    return std::nullopt;
  }
  // When the folder is missing, the question moves to its parent. For example, "./.commit_message"
  // asks about ".", and a missing parent yields the errno text from faccessat.
  const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
  const std::string holder = parent.empty() ? "." : parent.string();
  if (::faccessat(AT_FDCWD, holder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return fmt::format("{} cannot be created: {}", text::debug_quote(folder), files::os_error_text(errno));
  }
  return std::nullopt;
}

// Every read or parse failure, including a file above kStateFileLimit, collapses into nothing with
// no log record.
std::optional<BranchYamlConfig> read_branch_file(const std::string& path) {
  auto content = files::read_regular_file(path, kStateFileLimit);
  if (!content) return std::nullopt;
  auto record = branch_config_from_yaml(*content);
  if (!record) return std::nullopt;
  return std::move(record.value());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operations

std::optional<BranchYamlConfig> storage_load_branch_config(std::string_view branch,
                                                           const std::string& base_directory) {
  // Unlike the or-stop read, an unusable file gives nothing here instead of stopping the run.
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_branch_file_path(branch, base_directory);
  logger()->info("File Path is {}", path);
  return read_branch_file(path);
}


std::optional<BranchYamlConfig> storage_read_branch_config_or_stop(std::string_view branch,
                                                                   const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_branch_file_path(branch, base_directory);
  // Only a name that is absent counts as "no branch file". Anything present, even a dangling link,
  // goes to the read, which stops the run when it fails.
  if (!name_exists(path)) return std::nullopt;
  return or_stop(read_for_update<BranchYamlConfig>(path, branch_config_from_yaml));
}

bool storage_branch_config_is_new(std::string_view branch, const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  const std::string folder = storage_directory(base_directory);
  logger()->info("path: {}", folder);
  // Even this query creates the state folder and its .gitignore, without the creation log record.
  // A failure there stops the run.
  or_stop(ensure_state_directory(base_directory, false));
  const std::string path = storage_branch_file_path(branch, base_directory);
  logger()->info("file_path: {}", path);
  // Because name_exists uses lstat, a dangling link at the branch path means "not new".
  return !name_exists(path);
}

void storage_check_state_folder(const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  // Runs before the commit so that a folder which could not take the branch file stops the run
  // while nothing is committed yet.
  if (const auto why = unwritable_reason(storage_directory(base_directory))) {
    console::stop("The branch state cannot be saved, so nothing was committed", *why);
  }
}

platform::Status<> storage_try_save_branch_config(std::string_view branch, const std::string& base_directory,
                                                  BranchConfigValues values) {
  logger()->info("Saving branch config for branch: {} in {}", branch, base_directory);
  refuse_linked_state_folder(base_directory);
  // The folder is ensured first, so the later write never fails on a missing directory.
  VARNELO_TRY(ensure_state_directory(base_directory, true));
  // One stamp is taken before the read and becomes updated_at. For a new record,
  // merge_branch_config decides created_at.
  const std::string stamp = storage_timestamp();
  const std::string path = storage_branch_file_path(branch, base_directory);
  std::optional<BranchYamlConfig> stored;
  if (name_exists(path)) {
    // An existing file that fails to read or parse returns the error before anything is written.
    // This leaves the stored file untouched.
    stored = VARNELO_TRY(read_for_update<BranchYamlConfig>(path, branch_config_from_yaml));
    logger()->info("File: {}", platform::log::lazy([&] { return debug(*stored); }));
  }
  // Absent values keep the stored ones. A new record without an exit code gets 1.
  const BranchYamlConfig record = merge_branch_config(std::move(stored), branch, std::move(values), stamp);
  return write_yaml_file(path, branch_config_to_yaml(record));
}

// Same save, but any failure becomes a stop with status 101 and the message built by failure.
void storage_save_branch_config(std::string_view branch, const std::string& base_directory,
                                BranchConfigValues values) {
  or_stop(storage_try_save_branch_config(branch, base_directory, std::move(values)));
}

std::optional<RepoYamlConfig> storage_load_repo_config(const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_repo_file_path(base_directory);
  logger()->info("File Path is {}", path);
  // Only a missing file is created; one that is there but unusable is left to the save to refuse.
  auto content = files::read_regular_file(path, kStateFileLimit);
  // The read failed and no name is there, so the file is created through the saver. That save
  // stops the run on failure and returns a record with neither project nor milestone.
  if (!content && !name_exists(path)) return storage_save_repo_config(base_directory, std::nullopt, std::nullopt);
  // The name exists but could not be read (unreadable, over the limit, a dangling link). It is not
  // recreated here, and the later save is left to refuse it.
  if (!content) return std::nullopt;
  auto record = repo_config_from_yaml(*content);
  if (!record) return std::nullopt;
  return std::move(record.value());
}

RepoYamlConfig storage_save_repo_config(const std::string& base_directory, std::optional<std::string> github_project,
                                        std::optional<std::string> github_milestone) {
  logger()->info("Saving repo config in {}", base_directory);
  refuse_linked_state_folder(base_directory);
  or_stop(ensure_state_directory(base_directory, true));
  const std::string stamp = storage_timestamp();
  const std::string path = storage_repo_file_path(base_directory);
  std::optional<RepoYamlConfig> stored;
  if (name_exists(path)) {
    stored = or_stop(read_for_update<RepoYamlConfig>(path, repo_config_from_yaml));
    logger()->info("File: {}", platform::log::lazy([&] { return debug(*stored); }));
  }
  RepoYamlConfig record =
      merge_repo_config(std::move(stored), std::move(github_project), std::move(github_milestone), stamp);
  or_stop(write_yaml_file(path, repo_config_to_yaml(record)));
  // Returns the merged record, which matches what was just written, so callers need no second
  // read.
  return record;
}

std::optional<GithubYamlConfig> storage_load_github_config(const std::string& base_directory) {
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_github_file_path(base_directory);
  // Unlike repo.yaml, a missing github.yaml is never created on load.
  if (!name_exists(path)) {
    logger()->info("No github config file found at: {}", path);
    return std::nullopt;
  }
  auto content = files::read_regular_file(path, kStateFileLimit);
  if (!content) {
    logger()->info("Failed to open github config file: {}", content.error().message);
    return std::nullopt;
  }
  auto record = github_config_from_yaml(*content);
  if (!record) {
    logger()->info("Failed to parse github YAML: {}", record.error().message);
    return std::nullopt;
  }
  logger()->info("Successfully loaded github config: {}", platform::log::lazy([&] { return debug(record.value()); }));
  return std::move(record.value());
}

void storage_save_github_spaces(const std::string& base_directory,
                                std::optional<std::vector<GithubSpace>> github_spaces) {
  logger()->info("Saving github spaces for github: {} in {}", platform::log::lazy([&] { return debug(github_spaces); }), base_directory);
  refuse_linked_state_folder(base_directory);
  or_stop(ensure_state_directory(base_directory, true));
  const std::string stamp = storage_timestamp();
  const std::string path = storage_github_file_path(base_directory);
  std::optional<GithubYamlConfig> stored;
  if (name_exists(path)) {
    // A present but unusable file stops the run before the write, keeping the old file.
    stored = or_stop(read_for_update<GithubYamlConfig>(path, github_config_from_yaml));
    logger()->info("File: {}", platform::log::lazy([&] { return debug(*stored); }));
  }
  const GithubYamlConfig record = merge_github_config(std::move(stored), std::move(github_spaces), stamp);
  or_stop(write_yaml_file(path, github_config_to_yaml(record)));
}

// Problems with the state folder stop the run rather than returning. Only the temporary file's own
// creation or write errors come back as the result.
platform::Expected<std::string> storage_save_private_file(const std::string& base_directory, std::string_view stem,
                                                          std::string_view suffix, std::string_view content) {
  refuse_linked_state_folder(base_directory);
  or_stop(ensure_state_directory(base_directory, true));
  files::TempFile file;
  if (const auto created = file.create(storage_directory(base_directory), stem, suffix); !created) {
    return platform::unexpected(platform::Error{created.error().message});
  }
  if (const auto written = file.write(content); !written) {
    // A failed write removes the half-written file, so no partial private file stays in the state
    // folder.
    file.unlink();
    return platform::unexpected(platform::Error{written.error().message});
  }
  // Keep is called only after the content is fully written, and the returned path names that file.
  file.keep();
  return file.path();
}

}  // namespace varnelo::storage
