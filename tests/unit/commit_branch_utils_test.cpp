/*
 * Checks the branch helpers: reading issue ids and message names from branch names, refusing
 * protected branches, trimming changed-file lists, ordering type counts, proposing a commit type
 * from staged files, and splitting remote URLs for a configured host. Pure helpers are driven by
 * case tables. The StagedRepo fixture builds a fresh repository in a temp folder in SetUp, and
 * tests fill it through stage() and git() before calling a helper with repo_. Helpers that end the
 * program are wrapped in stop_of and judged with stops_with.
 */
#include "commit/branch_utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "test_util.hpp"

namespace bu = varnelo::branch_utils;
namespace fs = std::filesystem;
namespace process = varnelo::platform::process;
using varnelo::test::ScopedEnv;
using varnelo::test::stop_of;
using varnelo::test::stops_with;

namespace {

// Concatenates piece the given number of times; a count of zero or less gives an empty string. For
// example, repeat("é", 28) is 56 bytes, since each "é" takes two.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- Branch names ----

struct BranchCase {
  std::string branch;
  std::string issue_id;
  std::string message_name;
};

// As the rows show, the id is the leading run of word characters, one hyphen after it is dropped,
// and later hyphens become blanks, so "123-fix-login-page" gives "123" and "fix login page". A
// slash is not a word character, so "feature/123-x" stops the id at "feature".
TEST(BranchNames, IssueIdAndMessageName) {
  const std::vector<BranchCase> cases = {
      {"123-fix-login", "123", "fix login"},
      {"123-fix-login-page", "123", "fix login page"},
      {"42-add-user-login-", "42", "add user login"},
      {"ABC_12-x", "ABC_12", "x"},
      {"feature/123-x", "feature", "/123 x"},
      {"feature/x-y", "feature", "/x y"},
      {"fix_login", "fix_login", ""},
      {"123", "123", ""},
      {"-wip", "", "wip"},
      {"/x", "", "/x"},
      {"", "", ""},
      // Only one hyphen after the id is skipped; the rest become blanks and are trimmed.
      {"7--a--b", "7", "a  b"},
      // Word characters of any script belong to the id.
      {"ñandú٣-ärger", "ñandú٣", "ärger"},
      // A line break stops the whole-name match: no id and no name.
      {"12-a\nb", "", ""},
      {"12-ab\n", "", ""},
      // A carriage return is an ordinary character for the pattern (trimmed afterwards).
      {"12-ab\r", "12", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bu::branch_issue_id(c.branch), c.issue_id) << c.branch;
    EXPECT_EQ(bu::branch_message_name(c.branch), c.message_name) << c.branch;
  }
}

// The trimmed name keeps only characters that start within its first 55 bytes, so one starting at
// byte 54 is kept whole and the result can exceed 55 bytes.
TEST(BranchNames, MessageNameKeepsCharactersStartingInFirst55Bytes) {
  EXPECT_EQ(bu::branch_message_name("1-" + repeat("a", 80)), repeat("a", 55));
  EXPECT_EQ(bu::branch_message_name("1-" + repeat("a", 55)), repeat("a", 55));
  // Two-byte letters start at bytes 0, 2, ..., 54: 28 of them are kept (56 bytes).
  EXPECT_EQ(bu::branch_message_name("1-" + repeat("é", 80)), repeat("é", 28));
  // Three-byte characters start at 0, 3, ..., 54: 19 of them.
  EXPECT_EQ(bu::branch_message_name("1-" + repeat("€", 40)), repeat("€", 19));
  // Four-byte characters start at 0, 4, ..., 52: 14 of them.
  EXPECT_EQ(bu::branch_message_name("1-" + repeat("🚦", 40)), repeat("🚦", 14));
  // The cut comes after trimming, so leading blanks do not use up the budget.
  EXPECT_EQ(bu::branch_message_name("1---" + repeat("b", 60)), repeat("b", 55));
}

// Only the exact names main and production are refused: they print one line and stop with status
// 1, while other cases, prefixes, suffixes and the empty name return normally.
TEST(BranchNames, ProtectedBranchesEndWithStatus1) {
  for (const char* branch : {"main", "production"}) {
    testing::internal::CaptureStdout();
    const auto stop = stop_of([&] { bu::branch_refuse_protected(branch); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Branch is ") + branch + ", refusing to continue.\n");
    EXPECT_TRUE(stops_with(stop, 1, "^$")) << branch;
  }
  for (const char* branch : {"Main", "main2", "production-fix", "mainline", ""}) {
    bu::branch_refuse_protected(branch);  // returns
  }
}

// ---- File lists and type counts ----

TEST(ChangedFiles, PiecesAreTrimmedAndKept) {
  // Surrounding spaces, tabs and carriage returns are trimmed but empty pieces stay, so four
  // pieces in give four out.
  EXPECT_EQ(bu::commit_split_changed_files({" a.md ", "src/b.ts\r", "", "\tc d\t"}),
            (std::vector<std::string>{"a.md", "src/b.ts", "", "c d"}));
  EXPECT_TRUE(bu::commit_split_changed_files({}).empty());
}

TEST(ChangedFiles, SortByCountLargestFirstTiesKeepOrder) {
  // Largest count comes first, and the sort is stable: test and feat both have 2 and keep their
  // input order.
  EXPECT_EQ(bu::commit_sort_type_counts({{"ci", 1}, {"feat", 3}, {"docs", 2}}),
            (std::vector<bu::TypeCount>{{"feat", 3}, {"docs", 2}, {"ci", 1}}));
  EXPECT_EQ(bu::commit_sort_type_counts({{"test", 2}, {"feat", 2}, {"ci", 3}}),
            (std::vector<bu::TypeCount>{{"ci", 3}, {"test", 2}, {"feat", 2}}));
  EXPECT_TRUE(bu::commit_sort_type_counts({}).empty());
}

// A fresh repository in a temp folder; files are created and staged on request.
class StagedRepo : public testing::Test {
 protected:
  // LC_ALL=C keeps git's messages untranslated, which the usage-text check further down relies on.
  void SetUp() override {
    env_.set("LC_ALL", "C");
    char pattern[] = "/tmp/varnelo-branch-utils-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, hence the writable array; a null result fails the test
    // before root_ is set.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Keep git from finding a repository above the temp folder.
    env_.set("GIT_CEILING_DIRECTORIES", root_.string());
    repo_ = root_ / "repo";
    fs::create_directories(repo_);
    git({"init", "-q"});
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs git inside repo_ and fails the test if git cannot start or exits non-zero; an ASSERT here
  // returns only from this helper, not from the calling test.
  void git(std::vector<std::string> args) {
    auto command = process::make("git", std::move(args));
    command.working_directory = repo_.string();
    auto result = process::run(command);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(result->success()) << process::describe(*result);
  }

  // Each file gets one line of text after its parent folders are made, and is added on its own;
  // "--" keeps a name starting with a dash from being read as an option.
  void stage(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const fs::path path = repo_ / name;
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "x\n";
      git({"add", "--", name});
    }
  }

  fs::path root_;
  fs::path repo_;
  ScopedEnv env_;
};

// used_types is how many distinct types the staged paths fell into; for example, a ci file plus a
// docs file make 2.
struct ProposalCase {
  std::vector<std::string> staged;
  bool is_new;
  std::optional<std::string> type;
  std::size_t used_types;
};

// Single-path rows pin the per-path rules; plain source counts as feat on a new branch and as
// refactor on an existing one. On an existing branch, three test files and one source file give
// test, while one test file and three source files give refactor.
TEST_F(StagedRepo, ProposesTypeFromStagedFiles) {
  const std::vector<ProposalCase> cases = {
      {{".github/workflows/ci.yml", "docs/guide.md"}, false, "refactor", 2},
      {{".github/workflows/ci.yml", "docs/guide.md"}, true, "feat", 2},
      {{"README.md"}, true, "docs", 1},
      {{"README.md"}, false, "docs", 1},
      {{"src/main.ts"}, true, "feat", 1},
      {{"src/main.ts"}, false, "refactor", 1},
      {{"app.config.ts"}, false, "test", 1},
      {{".env"}, false, "ci", 1},
      {{"infra/Dockerfile"}, false, "ci", 1},
      {{"deploy/iac/main.tf"}, false, "ci", 1},
      {{"package.json"}, false, "build", 1},
      {{"yarn.lock"}, false, "build", 1},
      // The unescaped dot matches any character; only "yarn.lock" is anchored at the end.
      {{"packageXjson.txt"}, false, "build", 1},
      {{"yarn.lock.bak"}, false, "refactor", 1},
      // ".md" must end the path; the first matching rule wins (".github" is ci, not docs).
      {{"notes.md.txt"}, true, "feat", 1},
      {{".github/README.md"}, false, "ci", 1},
      {{"a.spec.ts", "b.test.ts", "c.jest.ts", "src/d.ts"}, false, "test", 2},
      {{"jest.unit.js"}, false, "test", 1},
      {{"a.test.ts", "src/b.ts", "src/c.ts", "src/d.ts"}, false, "refactor", 2},
      {{"a.test.ts", "README.md", "package.json", "src/x.ts", ".env"}, true, "feat", 5},
      // A tie between test and feat on an existing branch: test is listed first.
      {{"a.test.ts", "src/b.ts"}, false, "test", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.staged));
    // Unstages everything left from the previous row; the files stay on disk but no longer count,
    // and --ignore-unmatch keeps the first row from failing.
    git({"rm", "-rq", "--cached", "--ignore-unmatch", "."});
    stage(c.staged);
    const auto proposal = bu::commit_propose_type(repo_.string(), c.is_new);
    EXPECT_EQ(proposal.type, c.type);
    EXPECT_EQ(proposal.used_types, c.used_types);
  }
}

// The body runs in a child process where setsid drops the controlling terminal and stdin reads
// /dev/null. Exit 7 means no type and zero used types came back, 3 means anything else, and 2
// means stdin could not be reopened.
TEST_F(StagedRepo, NothingStagedAndNoTerminalGoesOnWithoutProposal) {
  // Without a terminal the question fails, which counts as going on.
  EXPECT_EXIT(
      {
        setsid();
        if (!std::freopen("/dev/null", "r", stdin)) std::_Exit(2);
        const auto proposal = bu::commit_propose_type(repo_.string(), true);
        std::_Exit(!proposal.type && proposal.used_types == 0 ? 7 : 3);
      },
      testing::ExitedWithCode(7), "");
}

// A plain folder with GIT_CEILING_DIRECTORIES above it has no repository, so git diff fails. The
// helper must stop with status 1, print nothing on stdout, and log git's usage text to stderr.
TEST_F(StagedRepo, GitFailingEndsWithStatus1AndPrintsNothing) {
  const fs::path not_a_repo = root_ / "plain";
  fs::create_directories(not_a_repo);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto stop = stop_of([&] { bu::commit_propose_type(not_a_repo.string(), false); });
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(stops_with(stop, 1, "^$"));
  EXPECT_THAT(errors, testing::ContainsRegex("error varnelo::branch_utils\\] .*usage: git diff"));
}

// ---- GitHub remotes ----

struct RemoteCase {
  std::string url;
  std::optional<std::string> owner;
  std::string repo;
  std::string owner_and_path;
};

TEST(GithubRemote, SplitsSshAndHttpsForms) {
  const std::vector<RemoteCase> cases = {
      {"git@github.com:acme/widgets.git", "acme", "widgets", "acme/widgets"},
      {"https://github.com/acme/widgets.git", "acme", "widgets", "acme/widgets"},
      {"https://github.com/acme/team/widgets.git", "acme", "team", "acme/team/widgets"},
      {"https://github.com/acme/widgets", std::nullopt, "", ""},
      {"git@gitlab.com:acme/widgets.git", std::nullopt, "", ""},
      {"https://gitlab.com/github.com/widgets.git", std::nullopt, "", ""},
      {"ssh://git@github.com/acme/widgets.git", std::nullopt, "", ""},
      {"http://github.com/acme/widgets.git", std::nullopt, "", ""},
      {"git@github.com:acme.git", std::nullopt, "", ""},
      {"git@github.com:.git", std::nullopt, "", ""},
      {"git@github.com:", std::nullopt, "", ""},
      {"github.com", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const auto parts = bu::parse_github_remote(c.url, "github.com");
    ASSERT_EQ(parts.has_value(), c.owner.has_value()) << c.url;
    if (!parts) continue;
    EXPECT_EQ(parts->path, c.url);
    EXPECT_EQ(parts->owner, *c.owner);
    EXPECT_EQ(parts->repo, c.repo);
    EXPECT_EQ(parts->owner_and_path, c.owner_and_path);
  }
}

// describe lists the fields in declaration order with quoted values; an empty RemoteRepo reads
// "Ok(None)" and one holding an error reads "Err" with the quoted message.
TEST(GithubRemote, DiagnosticFormNamesFieldsInOrder) {
  const bu::GithubRepoParts parts{"git@github.com:a/b.git", "a", "b", "a/b"};
  EXPECT_EQ(bu::describe(parts),
            "GithubRepoParts { path: \"git@github.com:a/b.git\", owner: \"a\", repo: \"b\", owner_and_path: \"a/b\" }");
  EXPECT_EQ(bu::describe(bu::RemoteRepo{std::nullopt}), "Ok(None)");
  EXPECT_EQ(bu::describe(bu::RemoteRepo{varnelo::platform::Error{"gone"}}), "Err(\"gone\")");
}

// Default settings accept github.com. A missing origin gives a result holding no parts rather than
// an error, a remote on another host is not matched, and a nonexistent folder gives an error.
TEST_F(StagedRepo, RemoteOfTheRepositoryWithHostFromSettings) {
  varnelo::settings::Settings settings;
  EXPECT_FALSE(*bu::git_remote_repo_parts(repo_.string(), settings));  // no origin yet
  git({"remote", "add", "origin", "git@github.com:acme/widgets.git"});
  auto outcome = bu::git_remote_repo_parts(repo_.string(), settings);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->owner, "acme");
  EXPECT_EQ((*outcome)->repo, "widgets");

  settings.github_host = "git.example.test";
  EXPECT_FALSE(*bu::git_remote_repo_parts(repo_.string(), settings));
  git({"remote", "set-url", "origin", "https://git.example.test/corp/tool.git"});
  outcome = bu::git_remote_repo_parts(repo_.string(), settings);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->owner_and_path, "corp/tool");

  EXPECT_FALSE(bu::git_remote_repo_parts((root_ / "missing").string(), settings));
}

}  // namespace
