// Test driver: asks one question of the commit flow and prints its answer as
// "RESULT: <diagnostic form>", so the prompts can be answered through a pseudo-terminal.
//
//   commit_prompts_driver issue-id <default>
//   commit_prompts_driver confirm-commit [message]
//   commit_prompts_driver select-type [proposed type]
//   commit_prompts_driver commit-message <branch>
//   commit_prompts_driver additional
//   commit_prompts_driver propose-type <base directory> new|existing

#include <optional>
#include <string>
#include <vector>

#include "commit/branch_utils.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"
#include "prompts/prompts.hpp"

namespace {

namespace console = varnelo::platform::console;
namespace text = varnelo::platform::text;

std::optional<std::string> arg(const std::vector<std::string>& args, std::size_t i) {
  if (i < args.size()) return args[i];
  return std::nullopt;
}

void result(const std::string& shown) { console::print_direct("RESULT: " + shown + "\n"); }

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string what = arg(args, 0).value_or("");
  namespace prompts = varnelo::prompts;
  if (what == "issue-id") {
    result(text::debug_quote(prompts::prompts_issue_id(arg(args, 1).value_or(""))));
  } else if (what == "confirm-commit") {
    result(prompts::prompts_confirm_commit(arg(args, 1)) ? "true" : "false");
  } else if (what == "select-type") {
    result(text::debug_quote(prompts::prompts_select_commit_type(arg(args, 1))));
  } else if (what == "commit-message") {
    result(text::debug_quote(prompts::prompts_commit_message(varnelo::branch_utils::branch_message_name(arg(args, 1).value_or("")))));
  } else if (what == "additional") {
    result(text::debug_optional(prompts::prompts_additional_message()));
  } else if (what == "propose-type") {
    const auto proposal =
        varnelo::branch_utils::commit_propose_type(arg(args, 1).value_or("."), arg(args, 2) == "new");
    result(text::debug_optional(proposal.type) + " " + std::to_string(proposal.used_types));
  } else {
    console::print_error("unknown question\n");
    return 2;
  }
  return 0;
}

// A stop ends the driver as it ends varnelo: its text, then its status.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const varnelo::platform::console::Stop& stop) {
    return varnelo::platform::console::report(stop);
  }
}
