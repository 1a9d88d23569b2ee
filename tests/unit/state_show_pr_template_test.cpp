/*
 * Drives storage_show_pr_template through each state of a branch file under .commit_message, with
 * each call in a separate run whose status and output are captured. No file, a file holding only a
 * commit message and a file holding a template each end with status 0 and their own text. A file
 * that is not valid YAML stops with 101, prints nothing to stdout and puts a "Failed to parse
 * YAML" error first on stderr.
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
using varnelo::test::stop_of;
using varnelo::test::stops_with;
using varnelo::test::TempDir;
using varnelo::test::storage_files::read;
using varnelo::test::storage_files::run_child;
using varnelo::test::storage_files::write;

TEST(StorageCommands, ShowPrTemplateAnswers) {
  TempDir base("storage_test.");
  auto none = run_child([&] { storage::storage_show_pr_template("b", base.str()); });
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No previous file found.\n");

  storage::storage_save_branch_config("b", base.str(), {.commit_message = "m"});
  auto no_template = run_child([&] { storage::storage_show_pr_template("b", base.str()); });
  EXPECT_EQ(no_template.status, 0);
  EXPECT_EQ(no_template.out, "No saved commit template found\n");

  storage::storage_save_branch_config("b", base.str(), {.pr_template = "## T\n🚦 ok"});
  auto shown = run_child([&] { storage::storage_show_pr_template("b", base.str()); });
  EXPECT_EQ(shown.status, 0);
  // The template is printed as stored, including the multibyte character, with one newline added.
  EXPECT_EQ(shown.out, "## T\n🚦 ok\n");

  write(base.path() / ".commit_message" / "b.yaml", "pr_template: [\n");
  auto broken = run_child([&] { storage::storage_show_pr_template("b", base.str()); });
  EXPECT_EQ(broken.status, 101);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err.rfind("Failed to parse YAML: ", 0), 0u) << broken.err;
}
