/*
 * Checks the text form that storage::debug gives a branch record: every field in declaration
 * order, unset optionals as None, set ones wrapped in Some(...), and strings quoted with inner
 * quotes escaped.
 */
#include "state/storage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storage = varnelo::storage;
using storage::BranchYamlConfig;

TEST(StorageRecords, DiagnosticForm) {
  BranchYamlConfig record;
  record.branch_name = "main";
  record.created_at = "now";
  record.additional_message = std::vector<std::string>{"a\"b"};
  record.last_commit_exit_code = 1;
  EXPECT_EQ(storage::debug(record),
            "BranchYamlConfig { branch_name: \"main\", created_at: \"now\", updated_at: None, pr_template: None, "
            "commit_message: None, additional_message: Some([\"a\\\"b\"]), last_commit_exit_code: Some(1), "
            "issue_id: None, issue_name: None, issue_description: None, claude_suggestion: None }");
}
