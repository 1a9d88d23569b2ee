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

// Runs `cd <dir> && git ...` through sh, output captured. Start-up cannot go on when even
// `sh` cannot be started, so that ends like a failed check.
process::Output run_git_in(const std::string& base_directory, const std::string& git_arguments,
                           const char* failure_note) {
  auto result = process::run(process::shell("cd " + process::shell_quote(base_directory) + " && git " + git_arguments));
  if (!result.started()) {
    logger()->error("Failed to run sh: {}", result.start_error);
    logger()->debug(failure_note);
    platform::console::exit_with(1);
  }
  return *result.output;
}

}  // namespace

void git_check_repository(const std::string& base_directory) {
  constexpr const char* kInvalid = "Path is not valid";
  auto output = run_git_in(base_directory, "rev-parse --show-toplevel", kInvalid);
  logger()->debug("Repository root is {}", text::debug_quote(output.stdout_bytes));
  if (output.success()) return;
  logger()->error("{}", text::decode_lossy(output.stderr_bytes));
  logger()->debug(kInvalid);
  platform::console::exit_with(1);
}

std::string git_current_branch(const std::string& base_directory) {
  constexpr const char* kNoBranch = "Couldn't get the branch.";
  auto output = run_git_in(base_directory, "rev-parse --abbrev-ref HEAD", kNoBranch);
  if (!output.success()) {
    logger()->error("{}", text::decode_lossy(output.stderr_bytes));
    logger()->debug(kNoBranch);
    platform::console::exit_with(1);
  }
  std::string branch = text::trim(text::decode_lossy(output.stdout_bytes));
  logger()->info("Current branch is: {}", branch);
  return branch;
}

}  // namespace varnelo::path_utils
