#include "commit/branch_utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"

namespace bu = varnelo::branch_utils;
using varnelo::test::stop_of;
using varnelo::test::stops_with;

namespace {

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

}  // namespace
