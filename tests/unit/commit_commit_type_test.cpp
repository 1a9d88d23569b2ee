/*
 * Checks the file-list and type-count helpers, plus commit_propose_type, against a real repository
 * set up by the StagedRepo fixture. Tests fill that repository with git() and stage() before
 * calling the helper with repo_. Pure helpers get fixed inputs, proposals run once per row over
 * the same repository, and failures that end the program are caught with stop_of and judged with
 * stops_with.
 */
#include "commit/branch_utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commit_staged_repo_test_util.hpp"
#include "test_util.hpp"

namespace bu = varnelo::branch_utils;
namespace fs = std::filesystem;
using varnelo::test::ScopedEnv;
using varnelo::test::StagedRepo;
using varnelo::test::stop_of;
using varnelo::test::stops_with;

namespace {

// ---- File lists and type counts ----

TEST(ChangedFiles, PiecesAreTrimmedAndKept) {
  // Surrounding blanks, tabs and carriage returns are trimmed, yet the empty piece is kept, so the
  // list keeps its length.
  EXPECT_EQ(bu::commit_split_changed_files({" a.md ", "src/b.ts\r", "", "\tc d\t"}),
            (std::vector<std::string>{"a.md", "src/b.ts", "", "c d"}));
  EXPECT_TRUE(bu::commit_split_changed_files({}).empty());
}

// Largest count comes first, and equal counts keep their input order, as test and feat do with 2
// each.
TEST(ChangedFiles, SortByCountLargestFirstTiesKeepOrder) {
  EXPECT_EQ(bu::commit_sort_type_counts({{"ci", 1}, {"feat", 3}, {"docs", 2}}),
            (std::vector<bu::TypeCount>{{"feat", 3}, {"docs", 2}, {"ci", 1}}));
  EXPECT_EQ(bu::commit_sort_type_counts({{"test", 2}, {"feat", 2}, {"ci", 3}}),
            (std::vector<bu::TypeCount>{{"ci", 3}, {"test", 2}, {"feat", 2}}));
  EXPECT_TRUE(bu::commit_sort_type_counts({}).empty());
}

struct ProposalCase {
  std::vector<std::string> staged;
  bool is_new;
  std::optional<std::string> type;
  std::size_t used_types;
};

// Each path is sorted into a type. A lone source file gives feat on a new branch and refactor
// otherwise, and three test files against one source file give test.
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
    // Clears the index left by the previous row; --ignore-unmatch keeps the first run, with
    // nothing staged, from failing.
    git({"rm", "-rq", "--cached", "--ignore-unmatch", "."});
    stage(c.staged);
    const auto proposal = bu::commit_propose_type(repo_.string(), c.is_new);
    EXPECT_EQ(proposal.type, c.type);
    EXPECT_EQ(proposal.used_types, c.used_types);
  }
}

// setsid drops the terminal and stdin reads /dev/null, so no answer is possible; exit 7 reports no
// type and zero used types, and 3 reports anything else.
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

// A folder that is not a repository makes git diff fail, which must stop with status 1, leave
// stdout empty and log git's usage text.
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

}  // namespace
