#include "state/repository_checks.hpp"

#include <string_view>
#include <utility>

#include "state/git.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace varnelo::path_utils {
namespace {

namespace process = platform::process;
namespace text = platform::text;

auto logger() { return platform::log::get("varnelo::path_utils"); }

constexpr std::string_view kLocalBranches = "refs/heads/";

// Start-up cannot go on when git cannot be started in the base directory, so that ends like a
// failed check.
process::Output started_or_end(const std::string& base_directory, git::Result result, const char* failure_note) {
  if (!result) {
    logger()->error("Failed to run git in {}: {}", text::debug_quote(base_directory), result.error().message);
    logger()->debug(failure_note);
    platform::console::exit_with(1);
  }
  return std::move(*result);
}

// HEAD's full name without "refs/heads/": the branch exactly, never the short form git
// prints when a tag (or a remote branch) shares the name. A HEAD on no local branch gives
// "HEAD", as git prints it when detached.
std::string branch_of_head(std::string_view head) {
  if (head.starts_with(kLocalBranches) && head.size() > kLocalBranches.size()) {
    return std::string(head.substr(kLocalBranches.size()));
  }
  return "HEAD";
}

}  // namespace

void git_check_repository(const std::string& base_directory) {
  constexpr const char* kInvalid = "Path is not valid";
  auto output = started_or_end(base_directory, git::show_toplevel(base_directory), kInvalid);
  logger()->debug("Repository root is {}", platform::log::lazy([&] { return text::debug_quote(output.stdout_bytes); }));
  if (output.success()) return;
  logger()->error("{}", text::decode_lossy(output.stderr_bytes));
  logger()->debug(kInvalid);
  platform::console::exit_with(1);
}

std::string git_current_branch(const std::string& base_directory) {
  constexpr const char* kNoBranch = "Couldn't get the branch.";
  auto output = started_or_end(base_directory, git::current_branch(base_directory), kNoBranch);
  if (!output.success()) {
    logger()->error("{}", text::decode_lossy(output.stderr_bytes));
    logger()->debug(kNoBranch);
    platform::console::exit_with(1);
  }
  // The name goes into file names, git arguments and messages: a name that is not UTF-8 would
  // reach them altered, so nothing is done with it.
  if (!text::is_valid_utf8(output.stdout_bytes)) {
    logger()->error("The current branch name is not valid UTF-8: {}", text::debug_quote(output.stdout_bytes));
    logger()->debug(kNoBranch);
    platform::console::exit_with(1);
  }
  std::string branch = branch_of_head(text::trim(output.stdout_bytes));
  logger()->info("Current branch is: {}", branch);
  return branch;
}

bool git_head_is_detached(const std::string& base_directory) {
  const auto output = git::symbolic_head(base_directory);
  if (!output) return false;
  if (output->exit_code == 1) return true;
  return output->success() && !text::trim(output->stdout_bytes).starts_with(kLocalBranches);
}

std::optional<std::string> git_top_level(const std::string& directory) {
  const auto output = git::show_toplevel(directory);
  if (!output || !output->success()) return std::nullopt;
  // Only the line end goes: a folder name may end in a blank.
  std::string top = output->stdout_bytes;
  if (!top.empty() && top.back() == '\n') top.pop_back();
  if (top.empty() || !text::is_valid_utf8(top)) return std::nullopt;
  return top;
}

bool git_tracks_files_under(const std::string& top, const std::string& path) {
  const auto output = git::ls_files_under(top, path);
  return output && output->success() && !output->stdout_bytes.empty();
}

}  // namespace varnelo::path_utils
