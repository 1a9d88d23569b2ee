/*
 * Commits the staged changes through branch_utils::git_commit and stops the run with status 1 when
 * that commit did not succeed. After a commit, it mentions a stored PR template and then decides
 * whether to push. In ci mode there is no push question and the push goes ahead; otherwise the
 * user's answer decides. On yes, branch_utils::branch_push gets the template, the commit message
 * and the same PushOptions. One BufferedWriter holds the notices and is flushed before the
 * question and before returning, so the notices show above the prompt.
 */
#include "commit/commit_and_push.hpp"

#include <fmt/format.h>

#include "commit/branch_utils.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"

namespace varnelo::ux_utils {
namespace {

namespace console = platform::console;
namespace text = platform::text;

auto logger() { return platform::log::get("varnelo::ux_utils"); }

}  // namespace

void ux_commit_and_push(const std::string& commit_message, const std::vector<std::string>& extra_lines,
                        const std::optional<std::string>& pr_template, const std::string& base_directory,
                        const std::string& current_branch, const branch_utils::PushOptions& options) {
  console::BufferedWriter out;
  logger()->info("Will commit pr");
  const auto exit_code =
      branch_utils::git_commit(base_directory, commit_message, extra_lines, current_branch, options.no_verify);
  logger()->info("Will commit pr exit code");
  // git_commit stops the run itself when git cannot be started, so only codes come back.
  logger()->debug("commit_pr_exit_code Ok({})", platform::log::lazy([&] { return text::debug_optional(exit_code); }));
  logger()->debug("commit_pr_exit_code {}", platform::log::lazy([&] { return text::debug_optional(exit_code); }));

  // No exit code means git ended without one, for example by a signal. That counts as a failure
  // just like a non-zero code, and exit_with ends the run here.
  if (!exit_code || *exit_code != 0) {
    out.write(fmt::format("\n{}Commit failed. Please fix the issue before commiting.{}\n\n", console::kRed,
                          console::kBoldReset));
    out.write("\n");
    out.flush();
    console::exit_with(1);
  }

  if (pr_template) {
    out.write(fmt::format("{}There is a PR template available.{} Use `varnelo branch show-pr-template` to display it.",
                          console::kGreen, console::kBoldReset));
    out.write("\n");
    out.flush();
  }

  bool push = true;
  if (!options.ci_mode) {
    // Flushed before confirm so that everything written so far appears above the question rather
    // than after it.
    out.flush();
    const auto answer =
        platform::prompt::confirm({.question = "Push this branch?", .default_answer = true, .help = ""});
    // A question that failed has no answer to fall back on, so the run ends with 1 instead of
    // pushing.
    if (!answer) console::exit_with(1);
    push = *answer.value;
  }
  logger()->info("Will push pr? {}", push);
  if (push) {
    logger()->info("Will push pr? {}", push);
    branch_utils::branch_push(pr_template, base_directory, current_branch, commit_message, options);
  }
  out.flush();
}

}  // namespace varnelo::ux_utils
