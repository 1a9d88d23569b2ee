/*
 * Exercises the storage functions on real folders made per test: the branch, repo and github YAML
 * files kept under .commit_message in a base directory. One test follows a branch file through
 * creation, update and reload. Another covers repo.yaml, which loading creates, and github.yaml,
 * which it does not. The bad-file tests give each loader a broken file and expect nothing back,
 * while each saver stops with status 101 and a message and leaves the bytes unchanged. The last
 * tests make the folder unusable and check the message each stop gives.
 */
#include "state/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "state_storage_test_util.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
namespace storage = varnelo::storage;
using storage::BranchConfigValues;
using storage::BranchYamlConfig;
using storage::GithubSpace;
using storage::GithubYamlConfig;
using storage::RepoYamlConfig;
using varnelo::test::stop_of;
using varnelo::test::stops_with;
using varnelo::test::TempDir;
using varnelo::test::storage_files::read;
using varnelo::test::storage_files::run_child;
using varnelo::test::storage_files::write;

// ---------------------------------------------------------------------------------------------
// Operations on real files

TEST(StorageFiles, BranchSaveCreatesUpdatesAndLoads) {
  TempDir base("storage_test.");
  EXPECT_EQ(storage::storage_load_branch_config("feature/x", base.str()), std::nullopt);
  EXPECT_FALSE(fs::exists(base.path() / ".commit_message"));  // loaders create nothing

  // Asking whether the file is new does create the folder, unlike loading.
  EXPECT_TRUE(storage::storage_branch_config_is_new("feature/x", base.str()));
  EXPECT_TRUE(fs::is_directory(base.path() / ".commit_message"));

  storage::storage_save_branch_config("feature/x", base.str(), {.pr_template = "## T\n🚦\n"});
  // The slash is percent-encoded, so the branch maps to one file rather than a subfolder.
  const fs::path file = base.path() / ".commit_message" / "feature%2Fx.yaml";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(storage::storage_branch_config_is_new("feature/x", base.str()));
  auto first = storage::storage_load_branch_config("feature/x", base.str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->branch_name, "feature/x");
  // A first save gives both stamps the same time; 19 characters fits a stamp like "2020-01-01
  // 00:00:00" used below.
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_EQ(first->created_at.size(), 19u);
  EXPECT_EQ(first->pr_template, "## T\n🚦\n");
  // A new file saved without an exit code stores 1.
  EXPECT_EQ(first->last_commit_exit_code, 1);
  EXPECT_FALSE(first->commit_message);

  // An older file: the next save moves updated_at, keeps created_at and drops unknown keys.
  write(file,
        "branch_name: feature/x\ncreated_at: 2020-01-01 00:00:00\nupdated_at: 2020-01-01 00:00:00\n"
        "pr_template: kept\nnotes: {a: 1}\n");
  storage::storage_save_branch_config("feature/x", base.str(), {.commit_message = "feat: x"});
  auto second = storage::storage_load_branch_config("feature/x", base.str());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, "2020-01-01 00:00:00");
  EXPECT_NE(second->updated_at, "2020-01-01 00:00:00");
  EXPECT_EQ(second->pr_template, "kept");
  EXPECT_EQ(second->commit_message, "feat: x");
  // The older file had no exit code and this save gives none, so it stays unset, unlike on a new
  // file.
  EXPECT_FALSE(second->last_commit_exit_code);
  // Reading the raw text shows the unknown key was dropped on write, not just ignored on load.
  EXPECT_EQ(read(file).find("notes"), std::string::npos);

  // Nothing but the branch file and the folder's ignore file is left (no temporary files).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base.path() / ".commit_message")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "feature%2Fx.yaml"}));
}

TEST(StorageFiles, RepoAndGithubFiles) {
  TempDir base("storage_test.");
  // A missing repo.yaml is created with both stamps and no project or milestone.
  auto repo = storage::storage_load_repo_config(base.str());
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->updated_at, repo->created_at);
  EXPECT_FALSE(repo->github_project);
  // The first load wrote the missing file, so a second load returns the same stamps instead of new
  // ones.
  EXPECT_EQ(storage::storage_load_repo_config(base.str()), repo);
  storage::storage_save_repo_config(base.str(), "Board", std::nullopt);
  // Each save names one value and passes nullopt for the other, which keeps what is stored, so
  // both end up set.
  auto saved = storage::storage_save_repo_config(base.str(), std::nullopt, "M1");
  EXPECT_EQ(saved.github_project, "Board");
  EXPECT_EQ(saved.github_milestone, "M1");
  EXPECT_EQ(storage::storage_load_repo_config(base.str()), saved);

  // No github.yaml: nothing, and nothing is created.
  EXPECT_EQ(storage::storage_load_github_config(base.str()), std::nullopt);
  EXPECT_FALSE(fs::exists(base.path() / ".commit_message" / "github.yaml"));
  storage::storage_save_github_spaces(base.str(), std::vector<GithubSpace>{{7, "a", "o/a", "u", "d"}});
  // Saving nullopt after a list keeps the list, so the id from the first save is still read back.
  storage::storage_save_github_spaces(base.str(), std::nullopt);
  auto github = storage::storage_load_github_config(base.str());
  ASSERT_TRUE(github);
  ASSERT_TRUE(github->github_spaces);
  EXPECT_EQ(github->github_spaces->at(0).id, 7);

  // Valid YAML whose top level is a sequence rather than a mapping is refused like broken syntax.
  write(base.path() / ".commit_message" / "repo.yaml", "- not a record\n");
  EXPECT_EQ(storage::storage_load_repo_config(base.str()), std::nullopt);
  write(base.path() / ".commit_message" / "github.yaml", "github_spaces: [\n");
  EXPECT_EQ(storage::storage_load_github_config(base.str()), std::nullopt);
}

TEST(StorageBadFile, LoadersGiveNothingAndSaversStopLeavingTheFileAsItWas) {
  // Ten thousand nested brackets: well-formed, but nested deeper than the loaders accept.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']') + "\n";
  const std::vector<std::string> branch_contents = {
      "branch_name: [unclosed\n",                                          // not YAML
      "branch_name: x\ncreated_at: now\nbranch_name: y\n",                 // duplicate key
      "branch_name: x\ncreated_at: [now]\n",                               // wrong type
      "branch_name: x\ncreated_at: now\nlast_commit_exit_code: 4294967296\n",  // out of range
      "- branch_name: x\n- created_at: now\n",                             // sequence at the top
      deep,                                                                // too deep
      "\xff\xfe garbage",                                                   // not UTF-8
  };
  // Each content gets a fresh base, so one broken file cannot affect the next.
  for (const std::string& content : branch_contents) {
    TempDir base("storage_test.");
    const fs::path file = base.path() / ".commit_message" / "b.yaml";
    write(file, content);
    EXPECT_EQ(storage::storage_load_branch_config("b", base.str()), std::nullopt);
    // A broken file still counts as existing, so it is not new.
    EXPECT_FALSE(storage::storage_branch_config_is_new("b", base.str()));
    EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_branch_config("b", base.str(), {.pr_template = "x"}); }),
                           101, "^Failed to parse YAML: "));
    // Comparing the bytes shows the failed save neither rewrote nor truncated the file.
    EXPECT_EQ(read(file), content);
  }

  const std::vector<std::string> repo_contents = {"created_at: a\ncreated_at: b\n", deep};
  for (const std::string& content : repo_contents) {
    TempDir base("storage_test.");
    const fs::path file = base.path() / ".commit_message" / "repo.yaml";
    write(file, content);
    // Although a missing repo.yaml would be created, an existing broken one makes the loader give
    // nothing instead of replacing it.
    EXPECT_EQ(storage::storage_load_repo_config(base.str()), std::nullopt);
    EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_repo_config(base.str(), "p", std::nullopt); }), 101,
                           "^Failed to parse YAML: "));
    EXPECT_EQ(read(file), content);
  }

  // An id one above the largest signed 64-bit value, then a sequence at the top level.
  const std::vector<std::string> github_contents = {
      "github_spaces:\n- id: 9223372036854775808\n  name: a\n  full_name: b\n  url: u\n  description: ''\n"
      "created_at: now\n",
      "- created_at: now\n"};
  for (const std::string& content : github_contents) {
    TempDir base("storage_test.");
    const fs::path file = base.path() / ".commit_message" / "github.yaml";
    write(file, content);
    EXPECT_EQ(storage::storage_load_github_config(base.str()), std::nullopt);
    // Even a save that changes no spaces parses the old file first, so it stops too.
    EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_github_spaces(base.str(), std::nullopt); }), 101,
                           "^Failed to parse YAML: "));
    EXPECT_EQ(read(file), content);
  }
}

TEST(StorageBadFile, UnusableFolderStopsClearly) {
  TempDir base("storage_test.");
  // `.commit_message` is a file: nothing can be created inside it.
  write(base.path() / ".commit_message", "");
  // os error 20 is ENOTDIR: the branch save fails when it tries to create the folder's .gitignore.
  EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_branch_config("b", base.str(), {}); }), 101,
                         "^Failed to create file: \".*/\\.commit_message/\\.gitignore\": Not a directory \\(os error 20\\)"));
  EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_repo_config(base.str(), std::nullopt, std::nullopt); }),
                         101, "^Failed to create file: "));
  // Loading gives no record instead of stopping when the folder is a plain file.
  EXPECT_EQ(storage::storage_load_branch_config("b", base.str()), std::nullopt);

  // A base directory that cannot hold `.commit_message` at all.
  TempDir other("storage_test.");
  write(other.path() / "plain-file", "");
  // Checking for a new file makes the folder, so under a plain file it stops at directory
  // creation.
  EXPECT_TRUE(
      stops_with(stop_of([&] { storage::storage_branch_config_is_new("b", (other.path() / "plain-file").string()); }),
                 101, "^Failed to create directory: "));

  // A branch file that exists but cannot be read.
  TempDir third("storage_test.");
  // A directory named like the branch file exists, so the save tries to open it and refuses
  // because it is not a regular file.
  fs::create_directories(third.path() / ".commit_message" / "b.yaml");
  EXPECT_TRUE(stops_with(stop_of([&] { storage::storage_save_branch_config("b", third.str(), {}); }), 101,
                         "^Failed to open file: \".*b.yaml\": it is not a regular file"));
}

TEST(StorageBadFile, ReadOnlyFolderStopsAndKeepsTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir base("storage_test.");
  storage::storage_save_branch_config("b", base.str(), {.commit_message = "m"});
  const fs::path folder = base.path() / ".commit_message";
  const std::string before = read(folder / "b.yaml");
  // Read and search stay but write is removed, so no file can be created in the folder.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(
      stops_with(stop_of([&] { storage::storage_save_branch_config("b", base.str(), {.commit_message = "n"}); }), 101,
                 "^Failed to create file: \".*/b\\.yaml\": Permission denied"));
  // The unchanged content shows the refused save did not touch the existing file.
  EXPECT_EQ(read(folder / "b.yaml"), before);
}
