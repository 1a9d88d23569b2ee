#include "state/storage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storage = varnelo::storage;
using storage::BranchConfigValues;
using storage::BranchYamlConfig;
using storage::GithubSpace;
using storage::GithubYamlConfig;
using storage::RepoYamlConfig;

TEST(StorageMerge, BranchSaves) {
  // First save with only a template.
  BranchYamlConfig first = storage::merge_branch_config(std::nullopt, "b", {.pr_template = "T"}, "S1");
  EXPECT_EQ(first.branch_name, "b");
  EXPECT_EQ(first.created_at, "S1");
  EXPECT_EQ(first.updated_at, "S1");
  EXPECT_EQ(first.pr_template, "T");
  EXPECT_EQ(first.last_commit_exit_code, 1);
  EXPECT_FALSE(first.commit_message);
  EXPECT_FALSE(first.additional_message);

  // Second save with only a message: the template stays, created_at stays, updated_at moves.
  BranchYamlConfig second = storage::merge_branch_config(first, "b", {.commit_message = "m"}, "S2");
  EXPECT_EQ(second.pr_template, "T");
  EXPECT_EQ(second.commit_message, "m");
  EXPECT_EQ(second.created_at, "S1");
  EXPECT_EQ(second.updated_at, "S2");

  // The issue's fields stay through a later save that does not name them.
  BranchYamlConfig issue = storage::merge_branch_config(
      second, "b", {.issue_id = "7", .issue_name = "N", .issue_description = "D", .claude_suggestion = "C"}, "S2");
  BranchYamlConfig later = storage::merge_branch_config(issue, "b", {.commit_message = "m2"}, "S3");
  EXPECT_EQ(later.issue_id, "7");
  EXPECT_EQ(later.issue_name, "N");
  EXPECT_EQ(later.issue_description, "D");
  EXPECT_EQ(later.claude_suggestion, "C");
  EXPECT_EQ(later.commit_message, "m2");

  // Lists are replaced whole (an empty one too) or kept.
  BranchYamlConfig lines =
      storage::merge_branch_config(second, "b", {.additional_message = std::vector<std::string>{"a", "b"}}, "S3");
  BranchYamlConfig kept = storage::merge_branch_config(lines, "b", {}, "S4");
  EXPECT_EQ(kept.additional_message, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(kept.updated_at, "S4");
  BranchYamlConfig emptied =
      storage::merge_branch_config(kept, "b", {.additional_message = std::vector<std::string>{}}, "S5");
  ASSERT_TRUE(emptied.additional_message);
  EXPECT_TRUE(emptied.additional_message->empty());

  // Exit code 0 after a failed commit.
  BranchYamlConfig failed = storage::merge_branch_config(emptied, "b", {.last_commit_exit_code = 1}, "S6");
  EXPECT_EQ(storage::merge_branch_config(failed, "b", {.last_commit_exit_code = 0}, "S7").last_commit_exit_code, 0);

  // The stored branch name wins over the one of the save.
  EXPECT_EQ(storage::merge_branch_config(failed, "other", {}, "S8").branch_name, "b");

  // A new file given a code stores that code.
  EXPECT_EQ(storage::merge_branch_config(std::nullopt, "b", {.last_commit_exit_code = 0}, "S").last_commit_exit_code,
            0);
}

TEST(StorageMerge, RepoAndGithubSaves) {
  RepoYamlConfig repo = storage::merge_repo_config(std::nullopt, std::nullopt, std::nullopt, "S1");
  EXPECT_EQ(repo, (RepoYamlConfig{"S1", "S1", std::nullopt, std::nullopt}));
  repo = storage::merge_repo_config(repo, "P", std::nullopt, "S2");
  repo = storage::merge_repo_config(repo, std::nullopt, "M", "S3");
  EXPECT_EQ(repo, (RepoYamlConfig{"S1", "S3", "P", "M"}));

  GithubYamlConfig github = storage::merge_github_config(std::nullopt, std::nullopt, "S1");
  EXPECT_EQ(github, (GithubYamlConfig{std::nullopt, "S1", "S1"}));
  const std::vector<GithubSpace> spaces{{1, "a", "o/a", "u", ""}};
  github = storage::merge_github_config(github, spaces, "S2");
  github = storage::merge_github_config(github, std::nullopt, "S3");
  EXPECT_EQ(github, (GithubYamlConfig{spaces, "S1", "S3"}));
}
