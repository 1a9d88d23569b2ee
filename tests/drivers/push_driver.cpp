// Test driver: runs the commit-then-push step, the commit alone or the push flow, so that
// end-to-end tests can answer their questions through a pseudo-terminal.
//
//   push_driver commit     <base> <branch> <message> [options]   ux_commit_and_push, then "RETURNED"
//   push_driver git-commit <base> <branch> <message> [options]   git_commit, then "RESULT: Some(<code>)"
//   push_driver push       <base> <branch> <message> [options]   branch_push, then "RETURNED"
//
// Options: --line L (one extra line each), --no-verify, --ci-mode, --pr-template T,
// --no-message (push: no title), --no-gh (gh not available).

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commit/branch_utils.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "commit/commit_and_push.hpp"
#include "platform/env.hpp"
#include "state/settings.hpp"

namespace {

namespace console = varnelo::platform::console;

struct Options {
  std::vector<std::string> lines;
  std::optional<std::string> pr_template;
  bool no_verify = false;
  bool ci_mode = false;
  bool gh_available = true;
  bool no_message = false;
};

[[noreturn]] void usage(const std::string& why) {
  console::print_error("push_driver: " + why + "\n");
  console::exit_with(2);
}

Options parse_options(int argc, char** argv, int first) {
  Options options;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--line" && has_value) options.lines.emplace_back(argv[++i]);
    else if (arg == "--pr-template" && has_value) options.pr_template = argv[++i];
    else if (arg == "--no-verify") options.no_verify = true;
    else if (arg == "--ci-mode") options.ci_mode = true;
    else if (arg == "--no-gh") options.gh_available = false;
    else if (arg == "--no-message") options.no_message = true;
    else usage("unknown option " + arg);
  }
  return options;
}

}  // namespace

int run(int argc, char** argv) {
  varnelo::platform::log::init_from_env();
  if (argc < 5) usage("expected <what> <base> <branch> <message>");
  const std::string what = argv[1];
  const std::string base = argv[2];
  const std::string branch = argv[3];
  const std::string message = argv[4];
  const Options o = parse_options(argc, argv, 5);
  const varnelo::branch_utils::PushOptions push_options = {
      .no_verify = o.no_verify,
      .ci_mode = o.ci_mode,
      .offer_pull_request = o.gh_available,
      .settings = varnelo::settings::settings_read(varnelo::platform::env::process_lookup)};

  if (what == "commit") {
    varnelo::ux_utils::ux_commit_and_push(message, o.lines, o.pr_template, base, branch, push_options);
    console::print_direct("RETURNED\n");
  } else if (what == "git-commit") {
    const auto code = varnelo::branch_utils::git_commit(base, message, o.lines, branch, o.no_verify);
    console::print_direct("RESULT: " + (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) + "\n");
  } else if (what == "push") {
    const std::optional<std::string> title = o.no_message ? std::nullopt : std::optional<std::string>(message);
    varnelo::branch_utils::branch_push(o.pr_template, base, branch, title, push_options);
    console::print_direct("RETURNED\n");
  } else {
    usage("unknown operation " + what);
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
