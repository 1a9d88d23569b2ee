// Program entry: the process-wide start, the main task and the dispatcher that runs the
// command table (cli.hpp).

#include <signal.h>

#include <optional>
#include <string>

#include "cli.hpp"
#include "commit/branch_utils.hpp"
#include "prompts/prompts.hpp"
#include "platform/console.hpp"
#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/expected.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "state/gh.hpp"
#include "state/repository_checks.hpp"
#include "state/run_context.hpp"
#include "state/settings.hpp"
#include "state/storage.hpp"

namespace varnelo {
namespace {

namespace console = platform::console;
namespace text = platform::text;
namespace process = platform::process;
using cli::ParsedArgs;
using platform::log::lazy;

auto logger() { return platform::log::get("varnelo"); }

// The branch commands work on the checked-out branch: a detached HEAD has none, and "HEAD" as
// a branch would end up in commit messages, state files and pushes.
int refuse_detached_head() {
  console::BufferedWriter writer;
  writer.write("Not on a branch (detached HEAD): check out a branch first.\n");
  writer.flush();
  return 1;
}

// The pull-request commands cannot do anything without a logged-in gh; running it anyway
// would only give a shell's "not found" or a misleading "no pull request".
int refuse_without_gh(const std::string& why) {
  console::BufferedWriter writer;
  writer.write(why);
  writer.flush();
  return 1;
}

// Checks what the command needs, in the order of cli::Needs; gives the status to end with when
// it must not run.
std::optional<int> refused(const cli::CommandEntry& entry, const RunContext& context) {
  if ((entry.needs & cli::kNeedsBranch) != 0 && context.detached_head) return refuse_detached_head();
  if ((entry.needs & cli::kNeedsUnprotected) != 0) branch_utils::branch_refuse_protected(context.current_branch);
  if ((entry.needs & cli::kNeedsGh) != 0) {
    if (const std::optional<std::string> why = gh::pull_requests_unavailable(context.gh, context.settings)) return refuse_without_gh(*why);
  }
  return std::nullopt;
}

// Runs the command the parsed words name and gives its exit status. A group given without one
// of its commands says so, unless it has a handler of its own; no command at all does nothing.
int dispatch(const RunContext& context, const ParsedArgs& top) {
  std::string path;
  const ParsedArgs* group = &top;
  const ParsedArgs* own = &top;
  std::string name;
  while (const ParsedArgs* sub = cli::cli_subcommand(*own, &name)) {
    path = path.empty() ? name : path + " " + name;
    group = own;
    own = sub;
  }
  const cli::CommandEntry* entry = path.empty() ? nullptr : cli::cli_find_command(path);
  if (entry == nullptr) return 0;
  if (entry->handler == nullptr) {
    console::BufferedWriter writer;
    writer.write("No subcommand found\n");
    writer.flush();
    return 0;
  }
  if (const std::optional<int> status = refused(*entry, context)) return *status;
  return entry->handler(context, cli::CommandArgs{.top = top, .group = *group, .own = *own});
}

// gh could not be started: says so and asks whether to go on without it; no ends the run with
// 0, a failed prompt with 1.
gh::CliState continue_without_gh() {
  console::print_direct(std::string(console::kPlainRed) + "GitHub CLI is not installed." + std::string(console::kReset) +
                        " It's required to perform operations "
                        "such as creating PRs. You can install it following the steps in " +
                        settings::kGithubCliUrl + ".\n");
  auto answer = platform::prompt::confirm({.question = "Continue without GitHub CLI?", .default_answer = std::nullopt, .help = ""});
  if (!answer) console::exit_with(1);
  if (!*answer.value) console::exit_with(0);
  return gh::CliState::missing;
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
  context.settings = settings::settings_read(platform::env::process_lookup);
  context.base_directory = cli::cli_value_of(parsed, "directory").value_or(".");
  context.github_api_token = cli::cli_value_of(parsed, "github_api_token");
  logger()->info("Base directory is {}", lazy([&] { return text::debug_quote(context.base_directory); }));
  // gh's check waits on the network while git's run; each is judged in its turn, and a run that
  // stops at the git checks kills gh's unread.
  process::Running gh_auth = gh::gh_start_auth_check(context.settings);
  path_utils::git_check_repository(context.base_directory);
  context.current_branch = path_utils::git_current_branch(context.base_directory);
  // git prints "HEAD" for a detached HEAD (no branch can have that name); only then is git asked.
  context.detached_head =
      context.current_branch == "HEAD" && path_utils::git_head_is_detached(context.base_directory);
  context.mcp_config = cli::cli_value_of(parsed, "mcp_config");
  const platform::Expected<gh::CliState> gh_state = gh::gh_check_auth(std::move(gh_auth), context.settings);
  context.gh = gh_state ? *gh_state : continue_without_gh();
  context.project_dirs = platform::dirs::project_dirs_new("eu", "ferrow_lab", "varnelo");
  logger()->info("{}", lazy([&] { return platform::dirs::pretty(context.project_dirs); }));

  return dispatch(context, parsed);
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
