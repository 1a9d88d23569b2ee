/*
 * Checks at start-up whether the GitHub CLI can be run and whether it is logged in, by running `gh
 * auth status` once. If the process cannot be started, the helper logs the error, prints a red
 * notice with the install link and asks the user whether to go on. It returns only on a yes and
 * otherwise ends the run. The logged-in flag comes from a plain text search of what gh printed.
 */
#include "gh.hpp"

#include <string>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "settings.hpp"
#include "platform/text.hpp"

namespace varnelo::gh {
namespace {

namespace console = platform::console;

auto logger() { return platform::log::get("varnelo::gh"); }

// The notice and question when gh is missing; returns only when the user goes on without it.
void ask_to_continue_without_gh(const std::string& start_error) {
  logger()->info("ERR: {}", start_error);
  console::print_direct(std::string(console::kPlainRed) + "GitHub CLI is not installed." + std::string(console::kReset) +
                        " It's required to perform operations "
                        "such as creating PRs. You can install it following the steps in " +
                        settings::kGithubCliUrl + ".\n");
  auto answer = platform::prompt::confirm({.question = "Continue without GitHub CLI?", .default_answer = std::nullopt, .help = ""});
  // A prompt that gives no answer at all ends the run with status 1; an explicit no ends it with
  // 0.
  if (!answer) console::exit_with(1);
  if (!*answer.value) console::exit_with(0);
}

}  // namespace

GhStatus gh_check_auth() {
  auto result = platform::process::run(platform::process::make("gh", {"auth", "status"}));
  if (!result) {
    // Only a run that comes back as an error reaches the prompt. Any reply that does come back
    // counts as installed, whatever gh printed.
    ask_to_continue_without_gh(result.error().message);
    return {.installed = false, .logged_in = false};
  }
  const std::string out = platform::text::decode_lossy(result->stdout_bytes);
  const std::string err = platform::text::decode_lossy(result->stderr_bytes);
  logger()->debug("OUT {}", out);
  logger()->debug("ERR: {}", err);
  // Only standard output is searched, as a case-sensitive substring, so a status line written to
  // standard error leaves logged_in false.
  return {.installed = true,
          .logged_in = out.find("Logged in to " + settings::github_host() + " account") != std::string::npos};
}

}  // namespace varnelo::gh
