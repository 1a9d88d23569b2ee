/*
 * Checks the mapping between branch names and file names under .commit_message in both directions.
 */
#include "state/storage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storage = varnelo::storage;

TEST(StorageFileNames, EncodingIsReversibleAndKeepsPlainNames) {
  // Slashes, backslashes, percent signs, characters that some file systems forbid and control
  // bytes become upper-case %XX, while other text stays. Names that would clash with repo or
  // github get their first letter encoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main", "main.yaml"},
      {"123-fix-login-page", "123-fix-login-page.yaml"},
      {"feature/x", "feature%2Fx.yaml"},
      {"a/b/c", "a%2Fb%2Fc.yaml"},
      {"back\\slash", "back%5Cslash.yaml"},
      {"100%", "100%25.yaml"},
      {"odd<>:\"|?*", "odd%3C%3E%3A%22%7C%3F%2A.yaml"},
      {"ctl\x01", "ctl%01.yaml"},
      {"émoji-🚦", "émoji-🚦.yaml"},
      {"repo", "%72epo.yaml"},
      {"github", "%67ithub.yaml"},
      {"repository", "repository.yaml"},
  };
  for (const auto& [branch, file] : cases) {
    EXPECT_EQ(storage::storage_branch_file_name(branch), file);
    EXPECT_EQ(storage::storage_branch_from_file_name(file), branch) << file;
  }
  // Decoding refuses the two reserved names, other extensions, lower-case, short or bad escapes,
  // needless escapes such as %41, and raw slashes, so each branch has exactly one file name.
  for (const std::string bad : {"repo.yaml", "github.yaml", "x.txt", "x", ".yaml", "a%2fb.yaml", "a%2.yaml",
                                "a%ZZb.yaml", "a%41.yaml", "a/b.yaml"}) {
    EXPECT_EQ(storage::storage_branch_from_file_name(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(storage::storage_branch_file_path("feature/x", "/w"), "/w/.commit_message/feature%2Fx.yaml");
}
