// The git gateway against a `git` stand-in first on PATH that records its working directory,
// its language and its arguments: each value reaches git as one argument, after "--" where
// it could pass for an option, and git speaks English where its output is read.

#include "state/git.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace git = varnelo::git;
namespace fs = std::filesystem;
using varnelo::test::ScopedEnv;

namespace {

// Writes the working directory, LC_ALL (or "-") and each argument, each ended by a NUL byte.
constexpr const char* kFakeGit = R"SH(#!/bin/sh
{ printf '%s\0' "$PWD" "${LC_ALL:--}"; for a in "$@"; do printf '%s\0' "$a"; done; } >"${0%/*}/call"
)SH";

// Each test gets a fresh folder under /tmp holding bin/git (the recording script) and a work
// folder, with bin first on PATH and LC_ALL removed so the recorded language shows only what the
// gateway sets.
class FakeGit : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnelo-git-XXXXXX";
    // mkdtemp replaces the X characters in place and returns null on failure.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // canonical resolves symbolic links, so the expected directory is written in resolved form.
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin" / "git") << kFakeGit;
    // owner_all grants read, write and execute, so the script can run as git.
    fs::permissions(root_ / "bin" / "git", fs::perms::owner_all);
    // The name starts with '-' and holds a space, to show the directory still reaches git intact
    // as its working directory.
    dir_ = (root_ / "-work dir").string();
    fs::create_directories(dir_);
    env_.set("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
    env_.unset("LC_ALL");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Reads the record of the latest run: the script overwrites the call file each time, and
  // splitting on NUL keeps arguments with spaces whole.
  std::vector<std::string> last_call() {
    std::ifstream in(root_ / "bin" / "call", std::ios::binary);
    std::vector<std::string> call;
    std::string piece;
    while (std::getline(in, piece, '\0')) call.push_back(piece);
    return call;
  }

  fs::path root_;
  std::string dir_;
  ScopedEnv env_;
};

TEST_F(FakeGit, ValuesReachGitAsOneArgumentEach) {
  // A branch name shaped like a git option that would run a command if git read it as one; the
  // checks at the end show that no file was touched.
  const std::string branch = "--upload-pack=touch pwned";
  struct Case {
    std::function<git::Result()> run;
    std::string language;  // "C" where the output is read
    std::vector<std::string> args;
  };
  // Each case pairs a call with the exact arguments and LC_ALL the script must record; "-" means
  // LC_ALL stayed unset or empty.
  const std::vector<Case> cases = {
      {[&] { return git::current_branch(dir_); }, "C", {"rev-parse", "--symbolic-full-name", "HEAD"}},
      {[&] { return git::ls_files_under(dir_, "-a b"); }, "C", {"ls-files", "-z", "--", "-a b"}},
      {[&] { return git::verify_commit(dir_, "-x y"); }, "-", {"rev-parse", "--verify", "--quiet", "-x y^{commit}"}},
      {[&] { return git::diff_since(dir_, "main...a b"); }, "-", {"--no-pager", "diff", "main...a b", "--"}},
      {[&] { return git::commit(dir_, "-m x; y", {"-n", "two words"}, true); },
       "-",
       {"commit", "-m", "-m x; y", "--no-verify", "-m", "-n", "-m", "two words"}},
      {[&] { return git::upstream_of(dir_); },
       "C",
       {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}},
      {[&] { return git::ls_remote_heads(dir_, branch); }, "C", {"ls-remote", "--heads", "origin", "--", branch}},
      {[&] { return git::push(dir_, true); }, "-", {"push", "--no-verify"}},
      {[&] { return git::push_set_upstream(dir_, branch, false); },
       "-",
       {"push", "--set-upstream", "origin", "--", "refs/heads/" + branch + ":refs/heads/" + branch}},
      {[&] { return git::worktree_list(dir_); }, "C", {"worktree", "list", "--porcelain"}},
      {[&] { return git::worktree_add(dir_, "../12 x"); }, "-", {"worktree", "add", "../12 x"}},
  };
  for (const auto& c : cases) {
    // Labels failures with the first and last argument, enough to tell the cases apart.
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto result = c.run();
    // The result must be present before its status is checked as successful.
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success());
    // The expected record opens with the working directory and the language, in the order the
    // script prints them.
    std::vector<std::string> expected = {dir_, c.language};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(last_call(), expected);
  }
  // Neither folder may hold the file that touch would have made.
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "pwned"));
}

TEST_F(FakeGit, AFolderThatIsGoneIsAStartFailure) {
  // A working directory that does not exist gives an empty result rather than a result with a
  // failing status.
  EXPECT_FALSE(git::show_toplevel((root_ / "missing").string()));
}

}  // namespace
