// Start-up of the built program: the git checks, the GitHub CLI check and the first dispatch.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "sandbox.hpp"
#include "texts.hpp"

namespace fs = std::filesystem;
using varnelo::test::Sandbox;
using varnelo::test::SandboxOptions;
namespace key = varnelo::test::key;

// With no arguments at all the run exits 0 and writes nothing to standard output, yet the start-up
// login check still runs.
TEST(Startup, NoSubcommandPrintsNothing) {
  Sandbox sandbox;
  // varnelo starts the built program inside the sandbox repository, here with an empty argument
  // list.
  auto result = sandbox.varnelo({});
  EXPECT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out, "");
  // gh was asked once for its login, from the process's own working directory.
  auto calls = sandbox.fake_calls("gh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"auth", "status"}));
}

// "issues" alone is accepted as a command. With no word after it the program prints "No subcommand
// found" and still exits 0.
TEST(Startup, IssuesWithoutSubcommand) {
  Sandbox sandbox;
  auto result = sandbox.varnelo({"issues"});
  EXPECT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out, "No subcommand found\n");
}

TEST(Startup, WorksFromASubFolderWithTheDefaultBase) {
  Sandbox sandbox;
  fs::create_directories(sandbox.repo() / "src" / "deep");
  // run takes the argument vector, the standard input text and the working directory. Starting in
  // src/deep means the program must find the working tree from a folder below its top.
  auto result = sandbox.run({std::string(varnelo::test::varnelo_binary), "issues"}, "", sandbox.repo() / "src" / "deep");
  EXPECT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out, "No subcommand found\n");
}

TEST(Startup, OutsideAWorkingTreeEndsWithStatusOne) {
  Sandbox sandbox;
  fs::create_directories(sandbox.root() / "plain");
  // Three starts fail the git checks: a plain folder, a folder that does not exist followed by a
  // subcommand, and a plain folder followed by "progress". Each must exit 1 and print nothing to
  // standard output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-d", (sandbox.root() / "plain").string()},
           {"-d", (sandbox.root() / "missing").string(), "usage"},
           {"-d", (sandbox.root() / "plain").string(), "progress"}}) {
    auto result = sandbox.varnelo(args);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    // git's own complaint, or why the folder cannot be entered, is logged as an error.
    EXPECT_TRUE(result.err.find("not a git repository") != std::string::npos ||
                result.err.find("Cannot enter the working directory") != std::string::npos)
        << result.describe();
  }
  // None of the failed runs may create the progress database under the sandbox home.
  EXPECT_FALSE(fs::exists(sandbox.home() / ".local" / "share" / "varnelo" / "progress.db"));
}

// gh's login check starts beside git's: a run that stops at the git checks neither waits for a
// gh that does not answer nor leaves it running.
TEST(Startup, OutsideAWorkingTreeDoesNotWaitForGh) {
  Sandbox sandbox;
  fs::create_directories(sandbox.root() / "plain");
  // This gh writes its own pid to gh.pid and then execs sleep 30, so the recorded pid belongs to
  // the sleeping process.
  sandbox.write_program("gh", "#!/bin/sh\necho $$ > \"" + (sandbox.root() / "gh.pid").string() + "\"\nexec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto result = sandbox.varnelo({"-d", (sandbox.root() / "plain").string()});
  EXPECT_EQ(result.status, 1) << result.describe();
  // Ten seconds is far below gh's 30-second sleep, so a run that waited for gh fails this check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::ifstream pid_file(sandbox.root() / "gh.pid");
  pid_t gh = 0;
  // When gh never started there is no pid to read and the check is skipped. kill with signal 0
  // only probes, and it returns -1 once the process is gone.
  if (pid_file >> gh) {
    EXPECT_EQ(::kill(gh, 0), -1) << "gh is still running";
  }
}

TEST(Startup, RepositoryWithoutCommitsHasNoBranch) {
  // With no initial commit and no origin, HEAD names a branch that has no commit yet.
  Sandbox sandbox(SandboxOptions{.initial_commit = false, .origin = false});
  auto result = sandbox.varnelo({"issues"});
  EXPECT_EQ(result.status, 1) << result.describe();
  EXPECT_EQ(result.out, "");
  // git's own complaint is the error record.
  EXPECT_NE(result.err.find("unknown revision"), std::string::npos) << result.describe();
}

// HEAD may point at a ref that is no local branch (git allows any ref under refs/): there is
// no branch to work on, as with a detached HEAD.
TEST(Startup, HeadOnARemoteBranchIsNoBranch) {
  Sandbox sandbox;
  // The branch is pushed and then fetched so that refs/remotes/origin/123-fix-login-page exists
  // before HEAD is pointed at it.
  sandbox.git({"push", "-q", "origin", "123-fix-login-page"});
  sandbox.git({"fetch", "-q", "origin"});
  sandbox.git({"symbolic-ref", "HEAD", "refs/remotes/origin/123-fix-login-page"});
  auto result = sandbox.varnelo({"branch", "show-pr-template"});
  EXPECT_EQ(result.status, 1) << result.describe();
  // The output must be exactly the detached-HEAD text.
  EXPECT_EQ(result.out, varnelo::test::texts::kDetachedHead);
}

TEST(Startup, BaseDirectoryWithShellCharactersIsOneWord) {
  Sandbox sandbox;
  // The folder name holds a space, a single quote, $(...) and backticks. If any of it reached a
  // shell, pwned or pwned2 would appear.
  const fs::path odd = sandbox.root() / "a b'c$(touch pwned)`touch pwned2`";
  fs::create_directories(odd);
  // git is run directly so that the odd folder becomes a working tree on branch x with one empty
  // commit.
  sandbox.run({"git", "init", "-q", "-b", "x", odd.string()});
  sandbox.run({"git", "-C", odd.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
               "--allow-empty", "-m", "init"});
  auto result = sandbox.varnelo({"-d", odd.string(), "issues"});
  EXPECT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out, "No subcommand found\n");
  EXPECT_FALSE(fs::exists(sandbox.repo() / "pwned"));
  EXPECT_FALSE(fs::exists(sandbox.repo() / "pwned2"));
}

TEST(Startup, LoggedOutGhIsSilent) {
  Sandbox sandbox;
  // fake_rule takes the program, the arguments to match, standard output, standard error and the
  // exit status. Here gh reports a logged-out user with status 1, and the run must still print
  // only its normal message.
  sandbox.fake_rule("gh", "auth status", "", "You are not logged into any GitHub hosts.\n", 1);
  auto result = sandbox.varnelo({"issues"});
  EXPECT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out, "No subcommand found\n");
}

namespace {

// One round of the missing-gh question: the keys typed, the expected exit status, and whether the
// run goes on to the command.
struct MissingGhCase {
  std::string keys;
  int status;
  bool goes_on;
};

}  // namespace

TEST(Startup, MissingGhAsksWhetherToContinue) {
  // "y" plus carriage return goes on and exits 0, "n" stops with 0, and Esc cancels with 1.
  const std::vector<MissingGhCase> cases = {
      {"y\r", 0, true},
      {"n\r", 0, false},
      {std::string(key::esc), 1, false},
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    sandbox.remove_program("gh");
    // spawn_varnelo runs the program under a pseudo-terminal. stdout_pipe keeps standard output
    // apart from the screen so it can be checked on its own.
    auto child = sandbox.spawn_varnelo({"issues"}, /*stdout_pipe=*/true);
    ASSERT_TRUE(child.wait_for("Continue without GitHub CLI?"));
    child.send(c.keys);
    auto status = child.wait_exit();
    // code is empty when the child did not exit normally. The screen is printed then.
    ASSERT_TRUE(status.code) << child.screen_text();
    EXPECT_EQ(*status.code, c.status) << c.keys << "\n" << child.screen_text();
    const std::string out = child.stdout_text();
    // rfind at position 0 checks that standard output starts with the coloured notice.
    EXPECT_EQ(out.rfind("\x1b[31mGitHub CLI is not installed.\x1b[0m It's required to perform operations such as "
                        "creating PRs. You can install it following the steps in https://cli.github.com.\n",
                        0),
              0u)
        << out;
    EXPECT_EQ(out.find("No subcommand found") != std::string::npos, c.goes_on) << out;
  }
}

// Without a terminal the question cannot be answered, so the run ends with status 1.
TEST(Startup, MissingGhWithoutATerminalEndsWithStatusOne) {
  Sandbox sandbox;
  sandbox.remove_program("gh");
  auto result = sandbox.varnelo({"issues"});
  EXPECT_EQ(result.status, 1) << result.describe();
}

TEST(Startup, UsageErrorsAndHelp) {
  Sandbox sandbox;
  // A -d given after the subcommands is a usage error: status 1 and nothing on standard output.
  auto late_directory = sandbox.varnelo({"branch", "commit", "-d", "."});
  EXPECT_EQ(late_directory.status, 1) << late_directory.describe();
  EXPECT_EQ(late_directory.out, "");
  // --version exits 0 and prints the version string.
  auto version = sandbox.varnelo({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("Quillmark 1.0"), std::string::npos) << version.describe();
  // Help and version end before any check: gh is never asked.
  EXPECT_TRUE(sandbox.fake_calls("gh").empty());
}
