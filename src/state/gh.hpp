#pragma once
// Every GitHub CLI command line of the product and the start-up check of the CLI (log target
// "varnelo::gh"). Each call hands back gh's output whatever its exit status, or why it could
// not be started. Values go to gh as one argument each; the few lines that go through a shell
// (kept for what a shell reports when gh is missing) quote every value with shell_quote.
// A command whose output is read is ended once it runs past the settings' gh_timeout_seconds
// and comes back with Output::timed_out set; the commands that create or edit something,
// whose outcome would be unknown if cut short, run without a limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/process.hpp"
#include "state/settings.hpp"

namespace varnelo::gh {

inline constexpr std::string_view kLogTarget = "varnelo::gh";

using Result = platform::process::Result;

// Whole seconds a gh command whose output is read may run (VARNELO_GH_TIMEOUT, default 300),
// and `gh auth status` at start-up (VARNELO_GH_AUTH_TIMEOUT, default 30: it checks the tokens
// online). A value that is not a whole number from 1 to 3600 gives the default. They are read
// with the other settings (settings::Settings).
inline constexpr const char* kGhTimeoutVar = "VARNELO_GH_TIMEOUT";
inline constexpr const char* kGhAuthTimeoutVar = "VARNELO_GH_AUTH_TIMEOUT";

// "gh <command> did not answer within <n> seconds (VARNELO_GH_TIMEOUT)": how a read command
// that was ended at its limit is reported; `command` is its words after "gh" ("pr view").
std::string did_not_answer(std::string_view command, const settings::Settings& settings);

// What the start-up check found out about the GitHub CLI.
enum class CliState {
  missing,        // gh could not be started and the user chose to go on without it
  not_answering,  // `gh auth status` ran past its limit and was ended: whether gh is logged in is unknown
  logged_out,     // gh runs, but reports no logged-in account on the GitHub host
  logged_in,      // gh runs with an account on the GitHub host: pull requests can be looked for
};

// True when gh could be started (logged in or not).
inline bool installed(CliState state) { return state != CliState::missing; }

// Why the pull-request commands cannot use gh in `state`, with what to do about it (one line,
// ending in a line break); nothing when gh is logged in.
std::optional<std::string> pull_requests_unavailable(CliState state, const settings::Settings& settings);

// Starts `gh auth status` with its limit counting from now; gh asks the network, so the
// start-up's git checks run meanwhile.
platform::process::Running gh_start_auth_check(const settings::Settings& settings);

// Judges the started `gh auth status`: why gh could not be started at all (the start-up then
// asks whether to go on without it), or what it found. When it ran past its limit, says so on
// standard error and gives not_answering.
platform::Expected<CliState> gh_check_auth(platform::process::Running started,
                                           const settings::Settings& settings);

// ---- Pull requests of the current branch, run in `directory` through `sh -c` ----

// `gh pr view`.
Result pr_view(const std::string& directory, const settings::Settings& settings);

// `gh pr view --json number`.
Result pr_view_number(const std::string& directory, const settings::Settings& settings);

// `gh pr create -a @me --body <body> -t <title>`.
Result pr_create(const std::string& directory, const std::string& title, const std::string& body);

// `gh pr edit <number> --body <body>`, gh's output live on the console.
Result pr_edit_body(const std::string& directory, std::uint64_t number, const std::string& body);

// ---- Repositories, projects and issues ----

// `gh repo view --json nameWithOwner` in `directory` (through `sh -c`).
Result repo_view_name_with_owner(const std::string& directory, const settings::Settings& settings);

// `gh project list --owner <owner> --format json` in `directory`.
Result project_list(const std::string& directory, std::string_view owner, const settings::Settings& settings);

// `gh api repos/<owner_repo>/milestones` in `directory`.
Result milestones(const std::string& directory, std::string_view owner_repo, const settings::Settings& settings);

// The values of a new issue.
struct NewIssue {
  std::string project;
  std::string milestone;
  std::string body;
  std::string title;
  std::string repo;  // owner/repo
};

// `gh issue create -a @me -p <project> -m <milestone> -b <body> -t <title> --repo <repo>`.
Result issue_create(const NewIssue& issue);

// `gh issue view --json <fields> -- <issue_id>` in `directory`: the "--" keeps an id such as
// "--web" an issue id rather than an option of gh.
Result issue_view(const std::string& directory, std::string_view fields, std::string_view issue_id, const settings::Settings& settings);

// `gh <search_args>` with standard input closed; the arguments start with "search".
Result search(std::vector<std::string> search_args, const settings::Settings& settings);

}  // namespace varnelo::gh
