// The local state seen from the command line: the first-run settings file and
// `branch show-pr-template`.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sandbox.hpp"
#include "texts.hpp"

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
  const std::string tail(varnelo::test::texts::kNoEditorTail);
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

// $VISUAL is the editor the prompts start first, so it satisfies the check on its own.
TEST(StateE2e, FirstRunWithVisualAloneFindsTheEditor) {
  Sandbox sandbox;
  fs::remove(settings_file(sandbox));
  sandbox.unset_env("EDITOR");
  sandbox.set_env("VISUAL", "nano");
  auto child = sandbox.spawn_varnelo({"branch", "show-pr-template"});
  ASSERT_TRUE(child.wait_for("Found an editor in the $PATH: nano"));
  ASSERT_TRUE(child.wait_for("Do you want to use this editor?"));
  child.send("y" + std::string(key::enter));
  ASSERT_TRUE(child.wait_for("No previous file found."));
  EXPECT_EQ(child.wait_exit().code, 0);
  EXPECT_EQ(sandbox.read_file(settings_file(sandbox)), "editor: ''\n");
}

// Whatever folder the program runs in, the state is the one at the top of the working tree.
TEST(StateE2e, ARunFromASubFolderUsesTheStateAtTheTop) {
  Sandbox sandbox;
  sandbox.write_file(".commit_message/123-fix-login-page.yaml",
                     "branch_name: 123-fix-login-page\ncreated_at: 2025-03-07 14:05:09\npr_template: top template\n");
  sandbox.write_file("src/app.ts", "x\n");
  auto shown = sandbox.run({std::string(varnelo::test::varnelo_binary), "branch", "show-pr-template"}, "", "src");
  EXPECT_EQ(shown.status, 0) << shown.describe();
  EXPECT_EQ(shown.out, "top template\n");

  // A save from the sub-folder (no terminal: every question fails, the default template is
  // stored) goes to the top too.
  fs::remove(sandbox.repo() / ".commit_message" / "123-fix-login-page.yaml");
  auto saved = sandbox.run({std::string(varnelo::test::varnelo_binary), "branch", "create-pr-template"}, "", "src");
  EXPECT_EQ(saved.status, 1) << saved.describe();  // "Update ticket in Github?" cannot be asked
  EXPECT_TRUE(fs::exists(sandbox.repo() / ".commit_message" / "123-fix-login-page.yaml"));
  EXPECT_FALSE(fs::exists(sandbox.repo() / "src" / ".commit_message"));
}

// The state folder ignores itself, so `git add -A` never takes it into a commit; a folder the
// team already tracks is left as it is.
TEST(StateE2e, TheStateFolderIgnoresItselfUnlessItIsTracked) {
  Sandbox sandbox;
  auto first = sandbox.varnelo({"branch", "create-pr-template"});
  EXPECT_EQ(first.status, 1) << first.describe();
  EXPECT_EQ(sandbox.read_file(".commit_message/.gitignore"), "*\n");
  sandbox.git({"add", "-A"});
  EXPECT_EQ(sandbox.git({"status", "--porcelain"}), "");

  // An older folder without the ignore file gets it at the next save.
  const fs::path branch_file = sandbox.repo() / ".commit_message" / "123-fix-login-page.yaml";
  fs::remove(sandbox.repo() / ".commit_message" / ".gitignore");
  fs::remove(branch_file);
  auto again = sandbox.varnelo({"branch", "create-pr-template"});
  EXPECT_EQ(again.status, 1) << again.describe();
  EXPECT_EQ(sandbox.read_file(".commit_message/.gitignore"), "*\n");

  // A team that commits the folder keeps doing so.
  fs::remove(sandbox.repo() / ".commit_message" / ".gitignore");
  fs::remove(branch_file);
  sandbox.write_file(".commit_message/repo.yaml", "created_at: 2025-03-07 14:05:09\n");
  sandbox.git({"add", "-f", ".commit_message/repo.yaml"});
  sandbox.git({"commit", "-q", "-m", "shared state"});
  auto shared = sandbox.varnelo({"branch", "create-pr-template"});
  EXPECT_EQ(shared.status, 1) << shared.describe();
  EXPECT_TRUE(fs::exists(branch_file));
  EXPECT_FALSE(fs::exists(sandbox.repo() / ".commit_message" / ".gitignore"));
}

TEST(StateE2e, DetachedHeadIsRefusedByTheBranchCommands) {
  Sandbox sandbox;
  sandbox.git({"checkout", "-q", "--detach"});
  // A state file named like git's word for it must not pass for the branch's.
  sandbox.write_file(".commit_message/HEAD.yaml", "branch_name: HEAD\ncreated_at: 2025-03-07 14:05:09\n"
                                                  "pr_template: not this branch's\n");
  const std::vector<std::vector<std::string>> commands = {
      {"branch", "commit"},      {"branch", "show-pr-template"}, {"branch", "create-pr-template"},
      {"branch", "update-pr"},   {"branch", "update_pr"},        {"branch", "create"},
      {"ticket", "update_pr"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    auto result = sandbox.varnelo(command);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.out, varnelo::test::texts::kDetachedHead);
  }
  // gh was asked for nothing but the login.
  EXPECT_EQ(sandbox.fake_calls("gh"), (std::vector<std::vector<std::string>>(commands.size(), {"auth", "status"})));
  std::vector<std::string> state_files;
  for (const auto& entry : fs::directory_iterator(sandbox.repo() / ".commit_message")) {
    state_files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(state_files, std::vector<std::string>{"HEAD.yaml"});
}

// A template written with Windows line ends shows as its lines; a CR anywhere else is shown.
TEST(StateE2e, ShowPrTemplateKeepsWindowsLineEnds) {
  Sandbox sandbox;
  sandbox.write_file(".commit_message/123-fix-login-page.yaml",
                     "branch_name: 123-fix-login-page\ncreated_at: 2025-03-07 14:05:09\n"
                     "pr_template: \"## Why\\r\\nBecause\\r\\n\\r\\nover\\rwritten\\r\\r\\nend\\r\"\n");
  auto shown = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_EQ(shown.status, 0) << shown.describe();
  EXPECT_EQ(shown.out, "## Why\r\nBecause\r\n\r\nover\\x0dwritten\\x0d\r\nend\\x0d\n");
}

// Stored texts can come from anyone's tools: their control sequences are shown, not obeyed.
TEST(StateE2e, ShowPrTemplateShowsControlSequencesEscaped) {
  Sandbox sandbox;
  sandbox.write_file(".commit_message/123-fix-login-page.yaml",
                     "branch_name: 123-fix-login-page\ncreated_at: 2025-03-07 14:05:09\n"
                     "pr_template: \"## Why\\n\\e]0;owned\\atitle\\tok\"\n");
  auto shown = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_EQ(shown.status, 0) << shown.describe();
  EXPECT_EQ(shown.out, "## Why\n\\x1b]0;owned\\x07title\tok\n");
}
