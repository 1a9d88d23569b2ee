/*
 * Runs the first-run setup of the global config in separate runs against a temporary folder,
 * checking the exit status, the captured output and whether quillkit.yaml appears under .config.
 * Without EDITOR the run prints setup advice, creates only the folder and succeeds. With an editor
 * but no answer it stops with status 1. Once the test writes the file, a later run stays silent.
 * The second test covers an empty directory, which falls back to HOME, and a missing one, which
 * stops with status 101.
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

#include "prompts/prompts.hpp"
#include "state_storage_test_util.hpp"
#include "test_util.hpp"
#include "texts.hpp"

namespace fs = std::filesystem;
namespace storage = varnelo::storage;
using varnelo::test::stop_of;
using varnelo::test::stops_with;
using varnelo::test::TempDir;
using varnelo::test::storage_files::read;
using varnelo::test::storage_files::run_child;
using varnelo::test::storage_files::write;

namespace {

// The first run as the program sets it up: with the editor question.
void init_global_config(const std::string& config_directory) {
  storage::storage_init_global_config(config_directory, varnelo::prompts::prompts_check_editor);
}

}  // namespace

TEST(StorageCommands, GlobalConfigFirstRunWithoutEditor) {
  TempDir root("storage_test.");
  auto run = run_child([&] {
    ::unsetenv("EDITOR");
    init_global_config(root.str());
  });
  EXPECT_EQ(run.status, 0);
  // rfind starting at position 0 can only match at index 0, so this checks that the output begins
  // with the advice rather than merely containing it.
  EXPECT_EQ(run.out.rfind("\n\x1b[1;33mIn order to use multi-line text, we need the $EDITOR in the $PATH.\x1b[1;0m\n\n"
                          "If you want to use VSCode, do the following:\n1. Open \x1b[1;32mVSCode\x1b[1;0m;\n",
                          0),
            0u)
      << run.out;
  EXPECT_NE(run.out.find("`Shell Command: Install \u2018code\u2019 command in PATH`"), std::string::npos);
  EXPECT_NE(run.out.find("add \x1b[1;32m`export EDITOR=\"code\"`\x1b[1;0m\n\n"), std::string::npos);
  const std::string tail(varnelo::test::texts::kNoEditorTail);
  // Guards the substr below: on a shorter output, size() - tail.size() would wrap to a huge
  // position.
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  EXPECT_TRUE(fs::is_directory(root.path() / ".config"));
  // The folder must exist even though no answer was given, so the file is expected only after an
  // answer.
  EXPECT_FALSE(fs::exists(root.path() / ".config" / "quillkit.yaml"));

  // With an editor but no terminal to ask on: status 1, still no file.
  auto no_terminal = run_child([&] {
    ::setenv("EDITOR", "vim", 1);
    init_global_config(root.str());
  });
  EXPECT_EQ(no_terminal.status, 1);
  // The editor taken from EDITOR is reported before the run stops.
  EXPECT_NE(no_terminal.out.find("Found an editor in the $PATH: vim\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(root.path() / ".config" / "quillkit.yaml"));

  // Once the file exists nothing is asked or printed.
  write(root.path() / ".config" / "quillkit.yaml", "editor: ''\n");
  auto later = run_child([&] {
    ::unsetenv("EDITOR");
    init_global_config(root.str());
  });
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.out, "");
}

TEST(StorageCommands, GlobalConfigRoot) {
  TempDir home("storage_test.");
  write(home.path() / ".config" / "quillkit.yaml", "editor: ''\n");
  // An empty -c uses the profile folder.
  auto from_home = run_child([&] {
    ::setenv("HOME", home.str().c_str(), 1);
    // An empty directory makes the lookup go under HOME, which this run points at the folder that
    // already holds the file, so nothing is asked.
    init_global_config("");
  });
  EXPECT_EQ(from_home.status, 0);
  EXPECT_EQ(from_home.out, "");

  auto missing = run_child([&] { init_global_config(home.str() + "/nowhere"); });
  // A directory that does not exist is not created; the run stops with 101 and the HOME message on
  // the error stream.
  EXPECT_EQ(missing.status, 101);
  EXPECT_EQ(missing.err,
            "User home directory not found. Please set the environment variable HOME or run the command in a "
            "directory with a HOME environment variable set.\n");
}
