// Start-up and local state under hostile folders, names and files: where children run, texts
// that are not UTF-8, state files that are links, FIFOs or broken, writes under a file-size
// limit, and the stop path's output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace fs = std::filesystem;
using varnelo::test::Sandbox;
using varnelo::test::SandboxOptions;
namespace key = varnelo::test::key;

namespace {

using Args = std::vector<std::string>;
// The string form lets answers be built as "n" + kEnter.
const std::string kEnter(key::enter);
// The binary path is used where a test builds its own argv or runs the program through `sh -c` as
// $0.
const std::string kBinary(varnelo::test::varnelo_binary);

// A second repository at `path` with one commit, on branch `branch`.
void make_repository(const Sandbox& sandbox, const fs::path& path, const std::string& branch) {
  fs::create_directories(path);
  // `-b` fixes the first branch's name. The commit passes user.name and user.email with `-c`, so
  // it needs no git identity from the environment.
  sandbox.run({"git", "init", "-q", "-b", branch, path.string()});
  sandbox.run({"git", "-C", path.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q",
               "--allow-empty", "-m", "first"});
}

int commit_count(const Sandbox& sandbox) {
  // The sandbox repository starts with one commit, so 1 means nothing was committed and 2 means
  // one commit was made. std::stoi stops at git's trailing newline.
  return std::stoi(sandbox.git({"rev-list", "--count", "HEAD"}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Where the children run

TEST(HostileStart, CdpathDoesNotMoveTheCommitOrThePush) {
  Sandbox sandbox;
  // b/repo: another repository of the same name, with unpushed work of its own.
  const fs::path other = sandbox.root() / "b" / "repo";
  make_repository(sandbox, other, "99-other");
  sandbox.set_env("CDPATH", (sandbox.root() / "b").string());
  sandbox.write_file("src/app.ts", "export const x = 1;\n");
  sandbox.git({"add", "src/app.ts"});

  // The program runs from the sandbox root with `-d repo`, so "repo" is relative to the root.
  auto child = sandbox.spawn({kBinary, "-d", "repo", "branch", "commit"}, false, sandbox.root());
  // The loop waits for each question in order and takes its default with Enter.
  for (const char* question : {"Do you want to accept the proposed message?", "Commit feat: ", "Push this branch?",
                               "Do you want to push and set the current branch as upstream on origin?"}) {
    ASSERT_TRUE(child.wait_for(question));
    child.send(kEnter);
  }
  ASSERT_TRUE(child.wait_for("Do you want to build a PR template?"));
  child.send("n" + kEnter);
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();

  // The commit landed in the sandbox repository with a subject built from the branch
  // "123-fix-login-page".
  EXPECT_EQ(sandbox.git({"log", "-1", "--format=%s"}), "feat: fix login page [ZEV] #123\n");
  EXPECT_EQ(sandbox.run({"git", "-C", sandbox.origin().string(), "rev-parse", "123-fix-login-page"}).out,
            sandbox.git({"rev-parse", "HEAD"}));
  EXPECT_NE(sandbox.run({"git", "-C", sandbox.origin().string(), "rev-parse", "--verify", "-q", "99-other"}).status,
            0);
  EXPECT_TRUE(fs::exists(sandbox.repo() / ".commit_message" / "123-fix-login-page.yaml"));
  // The state record was written only in the intended repository.
  EXPECT_FALSE(fs::exists(other / ".commit_message"));
}

TEST(HostileStart, EverySpellingOfTheBaseDirectoryReachesThatFolder) {
  Sandbox sandbox;
  // OLDPWD and CDPATH are set because the names below include "-" and options such as "-P", which
  // a shell `cd` would treat specially.
  sandbox.set_env("CDPATH", sandbox.home().string());
  sandbox.set_env("OLDPWD", sandbox.repo().string());
  const std::vector<std::string> names = {"-", "-x", "-P", "a b", "it's \"q\"", "line\nbreak", "$(touch pwned)"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // Each folder's record carries its own tag, so the printed output shows which folder was
    // actually read.
    const std::string tag = "template " + std::to_string(i);
    SCOPED_TRACE(name);
    const fs::path folder = sandbox.root() / "w" / name;
    make_repository(sandbox, folder, "7-spelling");
    fs::create_directories(folder / ".commit_message");
    sandbox.write_file(folder / ".commit_message" / "7-spelling.yaml",
                       "branch_name: 7-spelling\ncreated_at: now\npr_template: " + tag + "\n");
    // Both the short form (`-d NAME`) and the long form (`--directory=NAME`) of the option are
    // tried.
    for (const Args& args : {Args{"-d", name, "branch", "show-pr-template"},
                             Args{"--directory=" + name, "branch", "show-pr-template"}}) {
      Args argv{kBinary};
      argv.insert(argv.end(), args.begin(), args.end());
      // Runs from root/w, so each name is a path relative to w.
      auto result = sandbox.run(argv, "", sandbox.root() / "w");
      EXPECT_EQ(result.status, 0) << result.describe();
      EXPECT_EQ(result.out, tag + "\n");
    }
  }
  // No file named pwned appeared, so the "$(touch pwned)" name was never run as a command.
  EXPECT_FALSE(fs::exists(sandbox.root() / "w" / "pwned"));
}

TEST(HostileStart, ImplementWithARelativeBaseDirectoryPutsTheWorktreeBesideIt) {
  Sandbox sandbox;
  sandbox.write_program("claude", "#!/bin/sh\npwd -P > \"$FAKE_LOG_DIR/claude.cwd\"\n");
  sandbox.fake_rule("gh", "issue view", R"({"number": 55, "title": "Odd base", "body": "b"})");
  // Three spellings of the same folder. Each must place the worktree beside it, named from issue
  // 55 and the title "Odd base" as "55-odd-base", and never inside repo.
  for (const std::string base : {"repo", "./repo/", "repo/../repo"}) {
    SCOPED_TRACE(base);
    auto result = sandbox.run({kBinary, "-d", base, "issues", "implement", "--issue-id", "55"}, "", sandbox.root());
    ASSERT_EQ(result.status, 0) << result.describe();
    const fs::path worktree = sandbox.root() / "55-odd-base";
    EXPECT_TRUE(fs::exists(worktree / "README.md"));
    EXPECT_FALSE(fs::exists(sandbox.repo() / "55-odd-base"));
    EXPECT_EQ(sandbox.read_file(sandbox.log_dir() / "claude.cwd"), fs::canonical(worktree).string() + "\n");
  }
}

TEST(HostileStart, StopAfterTheWorktreeKeepsEarlierLines) {
  Sandbox sandbox;
  // With claude removed, starting it fails only after the worktree exists. The exit status is 101,
  // and the two lines printed earlier must still be on standard output.
  sandbox.remove_program("claude");
  sandbox.fake_rule("gh", "issue view", R"({"number": 8, "title": "T", "body": ""})");
  auto result = sandbox.varnelo({"issues", "implement", "--issue-id", "8"});
  EXPECT_EQ(result.status, 101) << result.describe();
  EXPECT_EQ(result.out, "Creating worktree for 8 with t\nCreated worktree\n");
  // `rfind(prefix, 0) == 0` checks that the error text starts with the prefix; the same check is
  // used below.
  EXPECT_EQ(result.err.rfind("Failed to start process: ", 0), 0u) << result.err;
}

// ---------------------------------------------------------------------------------------------
// Texts that are not UTF-8

TEST(HostileStart, BranchNameThatIsNotUtf8EndsBeforeAnyWork) {
  // The branch name ends in the byte 0xff, which is not valid UTF-8. The run stops with status 1
  // before any commit or state folder is made.
  Sandbox sandbox(SandboxOptions{.branch = "12-b\xff"});
  sandbox.write_file("a.txt", "a\n");
  sandbox.git({"add", "a.txt"});
  auto result = sandbox.varnelo({"branch", "commit", "--ci-mode"});
  EXPECT_EQ(result.status, 1) << result.describe();
  EXPECT_NE(result.err.find("not valid UTF-8"), std::string::npos) << result.err;
  EXPECT_EQ(commit_count(sandbox), 1);
  EXPECT_FALSE(fs::exists(sandbox.repo() / ".commit_message"));
}

TEST(HostileStart, OptionValueThatIsNotUtf8IsAUsageError) {
  Sandbox sandbox;
  sandbox.write_file("a.txt", "a\n");
  sandbox.git({"add", "a.txt"});
  auto result = sandbox.varnelo({"branch", "commit", "--ci-mode", "-m", "bad\xff"});
  EXPECT_EQ(result.status, 1) << result.describe();
  // The error names the long option --message even though `-m` was used.
  EXPECT_EQ(result.err.rfind("The value of --message is not valid UTF-8\n", 0), 0u) << result.err;
  EXPECT_EQ(commit_count(sandbox), 1);
  EXPECT_FALSE(fs::exists(sandbox.repo() / ".commit_message"));
}

TEST(HostileStart, UsageErrorNeverShowsTheToken) {
  Sandbox sandbox;
  auto result = sandbox.varnelo({"usage", "--github-api-token", "ghp_SECRET"});
  EXPECT_EQ(result.status, 1) << result.describe();
  EXPECT_EQ(result.err.find("ghp_SECRET"), std::string::npos) << result.err;
  // The token's value is replaced by *** in the usage error.
  EXPECT_NE(result.err.find("--github-api-token ***"), std::string::npos) << result.err;
}

// ---------------------------------------------------------------------------------------------
// State files

TEST(HostileStart, SymlinkedStateFolderIsRefused) {
  Sandbox sandbox;
  const fs::path outside = sandbox.root() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, sandbox.repo() / ".commit_message");
  sandbox.write_file("a.txt", "a\n");
  sandbox.git({"add", "a.txt"});
  for (const Args& args : {Args{"branch", "show-pr-template"}, Args{"branch", "commit", "--ci-mode"}}) {
    auto result = sandbox.varnelo(args);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_NE(result.err.find("The state folder \"./.commit_message\" is a symbolic link"), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(commit_count(sandbox), 1);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(HostileStart, BranchFilesThatAreNoRecordStopBeforeTheCommit) {
  Sandbox sandbox;
  const fs::path folder = sandbox.repo() / ".commit_message";
  const fs::path file = folder / "123-fix-login-page.yaml";
  fs::create_directories(folder);
  sandbox.write_file("a.txt", "a\n");
  sandbox.git({"add", "a.txt"});
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
  };
  // Each case puts something other than a regular file at the record's path. Both commands must
  // fail with status 101 and the reason for that case.
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "it is a symbolic link"},
      {"link to a record", [&] {
         sandbox.write_file(sandbox.root() / "elsewhere.yaml", "branch_name: x\ncreated_at: now\n");
         fs::create_symlink(sandbox.root() / "elsewhere.yaml", file);
       }, "it is a symbolic link"},
      {"folder", [&] { fs::create_directory(file); }, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever the previous case left at the path. std::filesystem::remove_all removes a
    // link itself, not its target.
    fs::remove_all(file);
    c.make();
    for (const Args& args : {Args{"branch", "show-pr-template"}, Args{"branch", "commit", "--ci-mode"}}) {
      auto result = sandbox.varnelo(args);
      EXPECT_EQ(result.status, 101) << result.describe();
      EXPECT_EQ(result.err.rfind("Failed to open file: \"./.commit_message/123-fix-login-page.yaml\": " + c.why, 0), 0u)
          << result.err;
    }
    EXPECT_EQ(commit_count(sandbox), 1);
  }
  fs::remove_all(file);

  // A record that does not parse: the path and the parser's message, the file kept as it is.
  const std::string broken = "branch_name: [unclosed\n";
  sandbox.write_file(file, broken);
  auto result = sandbox.varnelo({"branch", "commit", "--ci-mode"});
  EXPECT_EQ(result.status, 101) << result.describe();
  EXPECT_EQ(result.err.rfind("Failed to parse YAML: \"./.commit_message/123-fix-login-page.yaml\": ", 0), 0u)
      << result.err;
  // The message must be longer than the prefix plus a newline, so some parser text follows the
  // path.
  EXPECT_GT(result.err.size(), std::string("Failed to parse YAML: \"./.commit_message/123-fix-login-page.yaml\": \n").size());
  EXPECT_EQ(commit_count(sandbox), 1);
  // A record that fails to parse is left unchanged on disk.
  EXPECT_EQ(sandbox.read_file(file), broken);
}

// ---------------------------------------------------------------------------------------------
// Writes

namespace {

// The files in the state folder besides its own .gitignore (no temporary files may stay).
long state_files(const Sandbox& sandbox) {
  // Counts every entry except .gitignore, so any leftover temporary file pushes the count above 1.
  long count = 0;
  for (const auto& entry : fs::directory_iterator(sandbox.repo() / ".commit_message")) {
    if (entry.path().filename() != ".gitignore") ++count;
  }
  return count;
}

}  // namespace

TEST(HostileStart, LongBranchNameIsSaved) {
  // "1-" plus 238 letters makes a 240-character branch name, so the record's file name is 245
  // bytes once ".yaml" is added.
  const std::string branch = "1-" + std::string(238, 'a');
  Sandbox sandbox(SandboxOptions{.branch = branch});
  sandbox.write_file("a.txt", "a\n");
  sandbox.git({"add", "a.txt"});
  // The answers below accept the message and the commit, then decline the push and the template.
  auto child = sandbox.spawn_varnelo({"branch", "commit"});
  ASSERT_TRUE(child.wait_for("Do you want to accept the proposed message?"));
  child.send(kEnter);
  ASSERT_TRUE(child.wait_for("Commit feat: "));
  child.send(kEnter);
  ASSERT_TRUE(child.wait_for("Push this branch?"));
  child.send("n" + kEnter);
  ASSERT_TRUE(child.wait_for("Do you want to build a PR template?"));
  child.send("n" + kEnter);
  EXPECT_EQ(child.wait_exit().code, 0) << child.screen_text();
  const std::string saved = sandbox.read_file(".commit_message/" + branch + ".yaml");
  EXPECT_NE(saved.find("last_commit_exit_code: 0\n"), std::string::npos) << saved;
  EXPECT_EQ(state_files(sandbox), 1);
}

TEST(HostileStart, FileSizeLimitStopsTheSaveAndLeavesNoTemporaryFile) {
  // A failed commit to offer again, with a template too large for the limit below.
  const std::string file = ".commit_message/123-fix-login-page.yaml";
  const std::string record = "branch_name: 123-fix-login-page\ncreated_at: now\npr_template: " +
                             std::string(4000, 't') + "\ncommit_message: 'fix: x'\nadditional_message: []\n"
                             "last_commit_exit_code: 1\n";
  const std::string why = "Failed to write YAML: \"./" + file + "\": File too large (os error 27)";
  struct Case {
    std::string name;
    std::string pre_commit;  // the hook, when there is one
    int commits;             // in the repository afterwards
  };
  // With no hook, the commit is made (2 commits). A pre-commit hook that exits 1 refuses it (still
  // 1 commit).
  const std::vector<Case> cases = {{"commit made", "", 2}, {"commit refused", "#!/bin/sh\nexit 1\n", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    sandbox.write_file(file, record);
    sandbox.write_file("a.txt", "a\n");
    sandbox.git({"add", "a.txt"});
    if (!c.pre_commit.empty()) {
      sandbox.write_file(".git/hooks/pre-commit", c.pre_commit);
      // The hook is made executable; git does not run hooks that are not executable.
      fs::permissions(sandbox.repo() / ".git/hooks/pre-commit", fs::perms::owner_all);
    }
    // ulimit -f counts 1024-byte blocks here: git's own small writes fit, the record does not.
    auto child = sandbox.spawn({"sh", "-c", "ulimit -f 2; exec \"$0\" branch commit", kBinary});
    ASSERT_TRUE(child.wait_for("Commit this PR?"));
    child.send(kEnter);
    // The failed save ends the run with status 101 in both cases.
    EXPECT_EQ(child.wait_exit().code, 101) << child.screen_text();
    EXPECT_EQ(commit_count(sandbox), c.commits);
    // Whether the commit exists, its id, and the file that could not be written.
    std::string id = sandbox.git({"rev-parse", "--short", "HEAD"});
    // Drops the newline that git prints after the short id.
    id.pop_back();
    // The expected text depends on the case: a commit that was made is named by its id and said
    // not to be pushed; a refused commit reports that its attempt was not saved.
    const std::string said =
        c.commits == 2 ? "The commit " + id + " was made, but its state could not be saved and the branch was not pushed: " + why
                       : "The commit failed, and its attempt could not be saved: " + why;
    EXPECT_NE(child.screen_text().find(said), std::string::npos) << child.screen_text();
    EXPECT_EQ(child.screen_text().find("Push this branch?"), std::string::npos);
    EXPECT_EQ(sandbox.read_file(file), record);
    EXPECT_EQ(state_files(sandbox), 1);
  }
}
