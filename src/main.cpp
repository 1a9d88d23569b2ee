// Program entry: the process-wide start, the main task and the dispatch of sub-commands.

#include <signal.h>

#include <optional>
#include <string>

#include "branch_utils.hpp"
#include "cli.hpp"
#include "commit.hpp"
#include "db/sqlite.hpp"
#include "gh.hpp"
#include "path_utils.hpp"
#include "progress.hpp"
#include "progress_output.hpp"
#include "storage.hpp"
#include "ticket/ticket.hpp"
#include "platform/console.hpp"
#include "platform/dirs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace varnelo {
namespace {

namespace console = platform::console;
namespace text = platform::text;
using cli::ParsedArgs;

auto logger() { return platform::log::get("varnelo"); }

// The start-up values computed once by the main task and lent to the commands.
struct RunContext {
  std::string base_directory;
  std::optional<std::string> github_api_token;
  bool no_verify = false;
  bool ci_mode = false;
  std::string current_branch;
  std::optional<std::string> mcp_config;
  bool gh_available = false;
  bool gh_installed = false;  // false only after "Continue without GitHub CLI?" was answered yes
  std::optional<platform::dirs::ProjectDirs> project_dirs;
  int standard_output = 1;
  ParsedArgs parsed;
};

// The `branch` sub-commands.
void dispatch_branch(RunContext& context, const ParsedArgs& branch) {
  std::string name;
  const ParsedArgs* sub = cli::cli_subcommand(branch, &name);
  if (sub != nullptr && name == "commit") {
    branch_utils::branch_refuse_protected(context.current_branch);
    commit::commit_command(*sub, context.current_branch, context.base_directory, context.github_api_token,
                           context.mcp_config, context.gh_available);
    return;
  }
  if (sub != nullptr && name == "show-pr-template") {
    storage::storage_show_pr_template(context.current_branch, context.base_directory);
  }
  if (sub != nullptr && name == "create-pr-template") {
    ticket::branch_create_pr_template(*sub, context.current_branch, context.base_directory);
    return;
  }
  if (sub != nullptr && (name == "update-pr" || name == "update_pr")) {
    ticket::ticket_update_pr(context.current_branch, context.base_directory, context.gh_installed);
    return;
  }
  if (sub != nullptr && name == "create") {
    ticket::branch_create_pr(*sub, context.current_branch, context.base_directory, context.gh_installed);
    return;
  }
  console::BufferedWriter writer(context.standard_output);
  writer.write("No subcommand found\n");
  writer.flush();
}

// Runs the one chosen sub-command; returns when the command returned.
void dispatch(RunContext& context, console::BufferedWriter& writer) {
  std::string name;
  const ParsedArgs* sub = cli::cli_subcommand(context.parsed, &name);
  if (sub == nullptr) return;
  if (name == "issues") {
    std::string issues_name;
    const ParsedArgs* issues_sub = cli::cli_subcommand(*sub, &issues_name);
    if (issues_sub != nullptr && issues_name == "create") {
      ticket::issues_create(context.base_directory, context.standard_output, *issues_sub);
      return;
    }
    if (issues_sub != nullptr && issues_name == "implement") {
      const std::string worktree = ticket::issues_implement(context.base_directory, *issues_sub);
      writer.print("Moving to worktree folder {}\n", text::debug_quote(worktree));
      writer.flush();
      console::exit_with(0);
    }
    writer.write("No subcommand found\n");
    writer.flush();
    return;
  }
  if (name == "branch") {
    dispatch_branch(context, *sub);
    return;
  }
  if (name == "progress") {
    // The database is opened before the PostHog settings are required, so a run without them
    // still leaves progress.db behind; a run without a connection ends only after both checks.
    auto database = db::sqlite::sqlite_open_report_database(context.project_dirs);
    const auto api_key = cli::cli_value_of(context.parsed, "posthog_api_key");
    if (!api_key) console::stop("PostHog API key is required");
    const auto project_id = cli::cli_value_of(context.parsed, "posthog_project_id");
    if (!project_id) console::stop("PostHog project ID is required");
    if (!database.connection) {
      console::print_error(database.unavailable + "\n");
      console::exit_with(1);
    }
    progress::progress_run(*sub, *database.connection, *api_key, *project_id);
    return;
  }
  if (name == "usage") {
    progress_output::usage_run(context.project_dirs, context.standard_output);
    return;
  }
  if (name == "ticket") {
    ticket::ticket_command(*sub, context.base_directory, context.current_branch, context.github_api_token,
                           context.mcp_config, context.gh_available, context.gh_installed);
    return;
  }
}

void main_task(int argc, char** argv) {
  platform::log::init_from_env();
  ParsedArgs parsed = cli::cli_build_and_match(argc, argv);
  const std::string config_directory = cli::cli_value_of(parsed, "config_directory").value_or("");
  const std::string editor = cli::cli_value_of(parsed, "editor").value_or("");
  logger()->info("Configured editor is {}", text::debug_quote(editor));
  storage::storage_init_global_config(config_directory);
  logger()->debug("Arguments: {}", cli::cli_debug(parsed));

  RunContext context;
  context.base_directory = cli::cli_value_of(parsed, "directory").value_or(".");
  context.github_api_token = cli::cli_value_of(parsed, "github_api_token");
  context.no_verify = cli::cli_is_present(parsed, "no_verify");
  context.ci_mode = cli::cli_is_present(parsed, "ci_mode");
  logger()->info("Base directory is {}", text::debug_quote(context.base_directory));
  path_utils::git_check_repository(context.base_directory);
  context.current_branch = path_utils::git_current_branch(context.base_directory);
  context.mcp_config = cli::cli_value_of(parsed, "mcp_config");
  const gh::GhStatus gh_status = gh::gh_check_auth();
  context.gh_available = gh_status.logged_in;
  context.gh_installed = gh_status.installed;
  context.project_dirs = platform::dirs::project_dirs_new("eu", "ferrow_lab", "varnelo");
  logger()->info("{}", platform::dirs::pretty(context.project_dirs));
  context.parsed = std::move(parsed);

  console::BufferedWriter writer(context.standard_output);
  dispatch(context, writer);
  writer.flush();
}

// The process-wide start: write errors on a closed standard output must not kill the program,
// and a file-size limit must fail the write (EFBIG) rather than kill it halfway through a save.
bool main_run_runtime(int argc, char** argv) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return false;
  if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) return false;
  main_task(argc, argv);
  return true;
}

}  // namespace
}  // namespace varnelo

int main(int argc, char** argv) {
  if (!varnelo::main_run_runtime(argc, argv)) varnelo::platform::console::stop("Failed building the Runtime");
  return 0;
}
