#pragma once
// A fresh git repository in a temp folder for the commit tests; files are created and staged
// on request.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "test_util.hpp"

namespace varnelo::test {

class StagedRepo : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("LC_ALL", "C");
    char pattern[] = "/tmp/varnelo-branch-utils-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Keep git from finding a repository above the temp folder.
    env_.set("GIT_CEILING_DIRECTORIES", root_.string());
    repo_ = root_ / "repo";
    std::filesystem::create_directories(repo_);
    git({"init", "-q"});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void git(std::vector<std::string> args) {
    auto command = platform::process::make("git", std::move(args));
    command.working_directory = repo_.string();
    auto result = platform::process::run(command);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(result->success()) << platform::process::describe(*result);
  }

  void stage(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const std::filesystem::path path = repo_ / name;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x\n";
      git({"add", "--", name});
    }
  }

  std::filesystem::path root_;
  std::filesystem::path repo_;
  ScopedEnv env_;
};

}  // namespace varnelo::test
