// Program entry: the process-wide start, the main task and the dispatch of sub-commands.

#include <signal.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "commit/branch_utils.hpp"
#include "cli.hpp"
#include "commit/commit.hpp"
#include "prompts/prompts.hpp"
#include "reports/sqlite.hpp"
#include "state/gh.hpp"
#include "state/repository_checks.hpp"
#include "reports/posthog.hpp"
#include "reports/progress.hpp"
#include "reports/progress_output.hpp"
#include "state/run_context.hpp"
#include "state/storage.hpp"
#include "ticket/ticket.hpp"
#include "platform/console.hpp"
#include "platform/dirs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace varnelo {
namespace {

namespace console = platform::console;
namespace text = platform::text;
namespace process = platform::process;
using cli::ParsedArgs;
using platform::log::lazy;

auto logger() { return platform::log::get("varnelo"); }

// Every command answers with the process's exit status. A run that ends early throws a
// console::Stop up to main, which alone prints its text and ends the run.
using Handler = int (*)(const RunContext& context, const ParsedArgs& args);

// One runnable command: its words below the program name, and what runs it.
struct CommandEntry {
  std::string_view path;
  Handler handler;
};

int run_issues_create(const RunContext& context, const ParsedArgs& args) {
  ticket::issues_create(context.base_directory, context.standard_output, args);
  return 0;
}

int run_issues_implement(const RunContext& context, const ParsedArgs& args) {
  const std::string worktree = ticket::issues_implement(context.base_directory, args);
  console::BufferedWriter writer(context.standard_output);
  writer.print("Moving to worktree folder {}\n", text::debug_quote(worktree));
  writer.flush();
  return 0;
}

// The branch commands work on the checked-out branch: a detached HEAD has none, and "HEAD" as
// a branch would end up in commit messages, state files and pushes. Gives the status to end
// with when the command must not run.
std::optional<int> refuse_detached_head(const RunContext& context) {
  if (!context.detached_head) return std::nullopt;
  console::BufferedWriter writer(context.standard_output);
  writer.write("Not on a branch (detached HEAD): check out a branch first.\n");
  writer.flush();
  return 1;
}

int run_branch_commit(const RunContext& context, const ParsedArgs& args) {
  if (auto refused = refuse_detached_head(context)) return *refused;
  branch_utils::branch_refuse_protected(context.current_branch);
  commit::commit_command(context, args);
  return 0;
}

int run_branch_show_pr_template(const RunContext& context, const ParsedArgs& /*args*/) {
  if (auto refused = refuse_detached_head(context)) return *refused;
  return storage::storage_show_pr_template(context.current_branch, context.base_directory);
}

int run_branch_create_pr_template(const RunContext& context, const ParsedArgs& args) {
  if (auto refused = refuse_detached_head(context)) return *refused;
  ticket::branch_create_pr_template(args, context.current_branch, context.base_directory);
  return 0;
}

int run_branch_update_pr(const RunContext& context, const ParsedArgs& /*args*/) {
  if (auto refused = refuse_detached_head(context)) return *refused;
  ticket::ticket_update_pr(context.current_branch, context.base_directory, context.gh);
  return 0;
}

int run_branch_create(const RunContext& context, const ParsedArgs& args) {
  if (auto refused = refuse_detached_head(context)) return *refused;
  ticket::branch_create_pr(args, context.current_branch, context.base_directory, context.gh);
  return 0;
}

int run_progress(const RunContext& context, const ParsedArgs& args) {
  // The database is opened before the PostHog settings are required, so a run without them
  // still leaves progress.db behind; a run without a connection ends only after both checks.
  auto database = db::sqlite::sqlite_open_report_database(context.project_dirs);
  const auto api_key = cli::cli_value_of(context.parsed, "posthog_api_key");
  if (!api_key) {
    console::print_error("PostHog API key is required\n");
    return 101;
  }
  const auto project_id = cli::cli_value_of(context.parsed, "posthog_project_id");
  if (!project_id) {
    console::print_error("PostHog project ID is required\n");
    return 101;
  }
  // A PostHog setting that would be refused stops the run before any step sends or stores.
  posthog::posthog_require_settings();
  if (!database) {
    console::print_error(database.error().message + "\n");
    return 1;
  }
  return progress::progress_run(args, database.value(), *api_key, *project_id);
}

int run_usage(const RunContext& context, const ParsedArgs& /*args*/) {
  progress_output::usage_run(context.project_dirs, context.standard_output);
  return 0;
}

int run_ticket(const RunContext& context, const ParsedArgs& args) {
  // update_pr works on the checked-out branch like `branch update-pr`.
  std::string operation;
  if (cli::cli_subcommand(args, &operation) != nullptr && operation == "update_pr") {
    if (auto refused = refuse_detached_head(context)) return *refused;
  }
  ticket::ticket_command(context, args);
  return 0;
}

constexpr std::array<CommandEntry, 11> kCommands = {{
    {"issues create", run_issues_create},
    {"issues implement", run_issues_implement},
    {"branch commit", run_branch_commit},
    {"branch show-pr-template", run_branch_show_pr_template},
    {"branch create-pr-template", run_branch_create_pr_template},
    {"branch update-pr", run_branch_update_pr},
    {"branch update_pr", run_branch_update_pr},
    {"branch create", run_branch_create},
    {"progress", run_progress},
    {"usage", run_usage},
    {"ticket", run_ticket},
}};

const CommandEntry* find_command(std::string_view path) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

// True when `path` names a group of commands ("branch"), not a command.
bool is_group(std::string_view path) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.path.size() > path.size() && entry.path.starts_with(path) && entry.path[path.size()] == ' ') {
      return true;
    }
  }
  return false;
}

// Runs the command the parsed words name and gives its exit status. A group given without
// one of its commands says so; no command at all does nothing.
int dispatch(const RunContext& context) {
  std::string path;
  const ParsedArgs* level = &context.parsed;
  while (true) {
    std::string name;
    const ParsedArgs* sub = cli::cli_subcommand(*level, &name);
    if (sub == nullptr) break;
    path = path.empty() ? name : path + " " + name;
    if (const CommandEntry* entry = find_command(path)) return entry->handler(context, *sub);
    if (!is_group(path)) break;
    level = sub;
  }
  const bool in_group = path.find(' ') != std::string::npos || is_group(path);
  if (!in_group) return 0;
  console::BufferedWriter writer(context.standard_output);
  writer.write("No subcommand found\n");
  writer.flush();
  return 0;
}

int main_task(int argc, char** argv) {
  // The command line first: `--version`, help and usage errors end before the logger is set up.
  ParsedArgs parsed = cli::cli_build_and_match(argc, argv);
  platform::log::init_from_env();
  const std::string config_directory = cli::cli_value_of(parsed, "config_directory").value_or("");
  const std::string editor = cli::cli_value_of(parsed, "editor").value_or("");
  logger()->info("Configured editor is {}", lazy([&] { return text::debug_quote(editor); }));
  storage::storage_init_global_config(config_directory, prompts::prompts_check_editor);
  logger()->debug("Arguments: {}", lazy([&] { return cli::cli_debug(parsed); }));

  RunContext context;
  context.base_directory = cli::cli_value_of(parsed, "directory").value_or(".");
  context.github_api_token = cli::cli_value_of(parsed, "github_api_token");
  context.no_verify = cli::cli_is_present(parsed, "no_verify");
  context.ci_mode = cli::cli_is_present(parsed, "ci_mode");
  logger()->info("Base directory is {}", lazy([&] { return text::debug_quote(context.base_directory); }));
  // gh's check waits on the network while git's run; each is judged in its turn, and a run that
  // stops at the git checks kills gh's unread.
  process::Running gh_auth = gh::gh_start_auth_check();
  path_utils::git_check_repository(context.base_directory);
  context.current_branch = path_utils::git_current_branch(context.base_directory);
  // git prints "HEAD" for a detached HEAD (no branch can have that name); only then is git asked.
  context.detached_head =
      context.current_branch == "HEAD" && path_utils::git_head_is_detached(context.base_directory);
  context.mcp_config = cli::cli_value_of(parsed, "mcp_config");
  context.gh = gh::gh_check_auth(std::move(gh_auth));
  context.project_dirs = platform::dirs::project_dirs_new("eu", "ferrow_lab", "varnelo");
  logger()->info("{}", lazy([&] { return platform::dirs::pretty(context.project_dirs); }));
  context.parsed = std::move(parsed);

  return dispatch(context);
}

// The process-wide start: write errors on a closed standard output must not kill the program,
// and a file-size limit must fail the write (EFBIG) rather than kill it halfway through a save.
bool main_run_runtime() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return false;
  if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) return false;
  return true;
}

}  // namespace
}  // namespace varnelo

int main(int argc, char** argv) {
  namespace console = varnelo::platform::console;
  try {
    if (!varnelo::main_run_runtime()) console::stop("Failed building the Runtime");
    return varnelo::main_task(argc, argv);
  } catch (const console::Stop& stop) {
    // Everything below has been unwound: bars ended their lines and writers flushed.
    return console::report(stop);
  } catch (...) {
    // Anything else is a fault and ends as an uncaught exception always has (its type and
    // what() on standard error, then SIGABRT), but only after the destructors put the
    // terminal back and removed temporary files.
    throw;
  }
}
