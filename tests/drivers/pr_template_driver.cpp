// Builds a PR template through the four manual questions so that tests can answer them on a
// pseudo-terminal. Prints "template:\n<markdown>\n--end--\n" on standard output.
//
//   pr_template_driver <issue id>

#include <cstdio>
#include <string>

#include "platform/console.hpp"
#include "prompts/prompts.hpp"

int run(int argc, char** argv) {
  const std::string issue_id = argc > 1 ? argv[1] : "";
  const std::string markdown = varnelo::prompts::prompts_build_pr_template(issue_id, false, ".", "feature");
  std::printf("template:\n%s\n--end--\n", markdown.c_str());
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
