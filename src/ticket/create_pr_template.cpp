#include "ticket/ticket.hpp"

#include "commit/branch_utils.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/prompt.hpp"
#include "prompts/prompts.hpp"

namespace varnelo::ticket {

void branch_create_pr_template(const cli::ParsedArgs& args, const std::string& current_branch,
                               const std::string& base_directory, const settings::Settings& settings) {
  namespace console = platform::console;
  const auto log = platform::log::get("varnelo::ticket");
  console::BufferedWriter out;
  log->debug("matches {}", platform::log::lazy([&] { return cli::cli_debug(args); }));

  const std::string issue_id = branch_utils::branch_issue_id(current_branch);
  const bool use_claude = cli::cli_is_present(args, "claude");
  // Stored before the question, so the template is kept whatever the answer.
  const std::optional<std::string> pr_template =
      prompts::prompts_build_and_store_pr_template(issue_id, use_claude, base_directory, current_branch);
  // Nothing new to send: the command did not do what it was asked.
  if (!pr_template) {
    out.flush();
    console::exit_with(1);
  }

  out.flush();
  const auto answer = platform::prompt::confirm(
      {.question = "Update ticket in Github?", .default_answer = std::nullopt, .help = ""});
  if (!answer) {
    out.write("Input cancelled\n");
    out.flush();
    console::exit_with(1);
  }
  if (!*answer.value) {
    out.flush();
    console::exit_with(0);
  }
  // A shell that cannot be started would leave the pull request as it was: say so.
  if (const auto updated = branch_utils::pr_update_body(base_directory, *pr_template, settings); !updated) {
    out.flush();
    console::stop("Failed to update PR", updated.error().message);
  }
  out.flush();
}

}  // namespace varnelo::ticket
