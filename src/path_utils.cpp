#include "path_utils.hpp"

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace varnelo::path_utils {
namespace {

namespace process = platform::process;
namespace text = platform::text;

auto logger() { return platform::log::get("varnelo::path_utils"); }

// Runs git in the base directory (the child's working directory: no shell, so CDPATH, "-" or a
// leading "-" in the name cannot send it elsewhere), output captured. Start-up cannot go on
// when git cannot be started there, so that ends like a failed check.
process::Output run_git_in(const std::string& base_directory, std::vector<std::string> git_arguments,
                           const char* failure_note) {
  process::Command command = process::make("git", std::move(git_arguments));
  command.working_directory = base_directory;
  command.stdin_mode = process::Stream::null;
  git_in_english(command);
  auto result = process::run(command);
  if (!result) {
    logger()->error("Failed to run git in {}: {}", text::debug_quote(base_directory), result.error().message);
    logger()->debug(failure_note);
    platform::console::exit_with(1);
  }
  return *result;
}

// Runs git in `directory` with English messages; nothing when it cannot be started.
std::optional<process::Output> try_git_in(const std::string& directory, std::vector<std::string> git_arguments) {
  process::Command command = process::make("git", std::move(git_arguments));
  command.working_directory = directory;
  command.stdin_mode = process::Stream::null;
  git_in_english(command);
  auto result = process::run(command);
  if (!result) return std::nullopt;
  return *result;
}

}  // namespace

void git_in_english(process::Command& command) { command.extra_env.emplace_back("LC_ALL", "C"); }

void git_check_repository(const std::string& base_directory) {
  constexpr const char* kInvalid = "Path is not valid";
  auto output = run_git_in(base_directory, {"rev-parse", "--show-toplevel"}, kInvalid);
  logger()->debug("Repository root is {}", platform::log::lazy([&] { return text::debug_quote(output.stdout_bytes); }));
  if (output.success()) return;
  logger()->error("{}", text::decode_lossy(output.stderr_bytes));
  logger()->debug(kInvalid);
  platform::console::exit_with(1);
}

std::string git_current_branch(const std::string& base_directory) {
  constexpr const char* kNoBranch = "Couldn't get the branch.";
  auto output = run_git_in(base_directory, {"rev-parse", "--abbrev-ref", "HEAD"}, kNoBranch);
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
  std::string branch = text::trim(output.stdout_bytes);
  logger()->info("Current branch is: {}", branch);
  return branch;
}

bool git_head_is_detached(const std::string& base_directory) {
  const auto output = try_git_in(base_directory, {"symbolic-ref", "-q", "HEAD"});
  return output && output->exit_code == 1;
}

std::optional<std::string> git_top_level(const std::string& directory) {
  const auto output = try_git_in(directory, {"rev-parse", "--show-toplevel"});
  if (!output || !output->success()) return std::nullopt;
  // Only the line end goes: a folder name may end in a blank.
  std::string top = output->stdout_bytes;
  if (!top.empty() && top.back() == '\n') top.pop_back();
  if (top.empty() || !text::is_valid_utf8(top)) return std::nullopt;
  return top;
}

bool git_tracks_files_under(const std::string& top, const std::string& path) {
  const auto output = try_git_in(top, {"ls-files", "-z", "--", path});
  return output && output->success() && !output->stdout_bytes.empty();
}

}  // namespace varnelo::path_utils
