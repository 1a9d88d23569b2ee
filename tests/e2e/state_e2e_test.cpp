// The local state seen from the command line: the first-run settings file and
// `branch show-pr-template`.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sandbox.hpp"

namespace fs = std::filesystem;
using varnelo::test::Sandbox;
using varnelo::test::SandboxOptions;
namespace key = varnelo::test::key;

namespace {

fs::path settings_file(const Sandbox& sandbox) { return sandbox.home() / ".config" / "quillkit.yaml"; }

}  // namespace

TEST(StateE2e, FirstRunWithEditorAsksAndWritesTheSettingsFile) {
  Sandbox sandbox;
  fs::remove(settings_file(sandbox));
  sandbox.set_env("EDITOR", "vim");
  auto child = sandbox.spawn_varnelo({"branch", "show-pr-template"});
  ASSERT_TRUE(child.wait_for("In order to use multi-line text, we need the $EDITOR in the $PATH."));
  ASSERT_TRUE(child.wait_for("Found an editor in the $PATH: vim"));
  ASSERT_TRUE(child.wait_for("Do you want to use this editor?"));
  child.send("y");
  child.send(key::enter);
  ASSERT_TRUE(child.wait_for("No previous file found."));
  EXPECT_EQ(child.wait_exit().code, 0);
  EXPECT_EQ(sandbox.read_file(settings_file(sandbox)), "editor: ''\n");

  // The next run asks nothing.
  auto again = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_EQ(again.status, 0) << again.describe();
  EXPECT_EQ(again.out, "No previous file found.\n");
}

TEST(StateE2e, FirstRunAnsweredNoEndsWithoutTheFile) {
  Sandbox sandbox;
  fs::remove(settings_file(sandbox));
  sandbox.set_env("EDITOR", "vim");
  auto child = sandbox.spawn_varnelo({"branch", "show-pr-template"});
  ASSERT_TRUE(child.wait_for("Do you want to use this editor?"));
  child.send("n");
  child.send(key::enter);
  ASSERT_TRUE(child.wait_for("Please configure your editor to use multi-line text."));
  EXPECT_EQ(child.wait_exit().code, 0);
  EXPECT_FALSE(fs::exists(settings_file(sandbox)));
}

TEST(StateE2e, FirstRunWithoutEditorPrintsInstructionsAndExitsZero) {
  Sandbox sandbox;
  fs::remove(settings_file(sandbox));
  sandbox.unset_env("EDITOR");
  auto result = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_EQ(result.status, 0) << result.describe();
  EXPECT_NE(result.out.find("If you want to use VSCode, do the following:"), std::string::npos) << result.out;
  const std::string tail =
      "\x1b[1;31mNo editor found in the $PATH.\x1b[1;0m\n\nPlease configure your editor to use multi-line text. "
      "You can do this by following the instructions above and rerun the tool afterwards.\n";
  ASSERT_GE(result.out.size(), tail.size());
  EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail);
  EXPECT_FALSE(fs::exists(settings_file(sandbox)));
}

TEST(StateE2e, ShowPrTemplateAnswers) {
  Sandbox sandbox(SandboxOptions{.branch = "42-feature/login"});
  auto none = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_EQ(none.status, 0) << none.describe();
  EXPECT_EQ(none.out, "No previous file found.\n");

  // Branch names with "/" live directly in .commit_message, percent-encoded.
  const fs::path file = ".commit_message/42-feature%2Flogin.yaml";
  sandbox.write_file(file, "branch_name: 42-feature/login\ncreated_at: 2025-03-07 14:05:09\n");
  auto no_template = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_EQ(no_template.status, 0) << no_template.describe();
  EXPECT_EQ(no_template.out, "No saved commit template found\n");

  sandbox.write_file(file,
                     "branch_name: 42-feature/login\ncreated_at: 2025-03-07 14:05:09\n"
                     "pr_template: |-\n  ## Description\n  🚦 ready\n");
  auto shown = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_EQ(shown.status, 0) << shown.describe();
  EXPECT_EQ(shown.out, "## Description\n🚦 ready\n");

  sandbox.write_file(file, "branch_name: [broken\n");
  auto broken = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_EQ(broken.status, 101) << broken.describe();
  EXPECT_EQ(broken.err.rfind("Failed to parse YAML: ", 0), 0u) << broken.describe();
}
