// `varnelo usage` on a seeded progress.db in the sandbox's data folder, whole output compared.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "reports/sqlite.hpp"
#include "platform/sqlite_db.hpp"
#include "sandbox.hpp"
#include "test_paths.hpp"
#include "texts.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = varnelo::platform::sqlite_db;
using varnelo::test::Sandbox;

// The folder under the sandbox's home where `usage` is expected to keep progress.db; each test
// builds its paths from here.
fs::path data_dir(const Sandbox& sandbox) { return sandbox.home() / ".local" / "share" / "varnelo"; }

// Seeds through the same statements `progress` writes with, parameters bound as text.
void seed(const Sandbox& sandbox, const std::vector<std::pair<const char*, std::vector<std::string>>>& rows) {
  // The first test calls this on a fresh sandbox, so opening must create the folder, the file and
  // its tables.
  auto opened = varnelo::db::sqlite::sqlite_init_database({"", data_dir(sandbox).string()});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // An ASSERT failing inside this void helper returns from the helper only; the calling test keeps
  // running.
  ASSERT_TRUE(opened.value().exec("BEGIN").ok());
  for (const auto& [statement, params] : rows) {
    auto done = opened.value().execute(statement, params);
    ASSERT_TRUE(done.ok()) << statement << ": " << done.error().message;
  }
  ASSERT_TRUE(opened.value().exec("COMMIT").ok());
}

// The statements `progress` stores its rows with.
using varnelo::test::texts::kAwsUpsert;
using varnelo::test::texts::kIssuesUpsert;
using varnelo::test::texts::kPosthogUpsert;

TEST(UsageE2E, PrintsTheLatestStoredFiguresAsATable) {
  Sandbox sandbox;
  std::vector<std::pair<const char*, std::vector<std::string>>> rows;
  // Eleven weeks of issues: the oldest (2024-10-21) is past the ten latest and not shown.
  const char* mondays[] = {"2024-10-21", "2024-10-28", "2024-11-04", "2024-11-11", "2024-11-18", "2024-11-25",
                           "2024-12-02", "2024-12-09", "2024-12-16", "2024-12-23", "2024-12-30"};
  // The count follows the index: 2024-10-28 gets 1 and 2024-12-30 gets 10, the 1 to 10 run of the
  // issues row.
  for (int i = 0; i < 11; ++i) rows.push_back({kIssuesUpsert, {mondays[i], std::to_string(i)}});
  // The second text is the average and the third the total; with two decimals 431.025 prints as
  // 431.02, 61.575 as 61.58 and 0.125 as 0.12.
  rows.push_back({kAwsUpsert, {"2024-12-30", "61.575", "431.025"}});
  rows.push_back({kAwsUpsert, {"2025-01-06", "0.125", "100"}});
  rows.push_back({kPosthogUpsert, {"2024-12-30", "zev_services", "12", "340"}});
  rows.push_back({kPosthogUpsert, {"2024-12-30", "quenby_app_external", "5", "70"}});
  rows.push_back({kPosthogUpsert, {"2024-12-30", "kolt_app_internal", "2", "9"}});
  // A name outside the printed set still adds the 2025-01-13 column but gets no row, so every row
  // ends with an empty cell.
  rows.push_back({kPosthogUpsert, {"2025-01-13", "retired_report", "1", "1"}});
  seed(sandbox, rows);

  auto result = sandbox.varnelo({"usage"});
  ASSERT_EQ(result.status, 0) << result.describe();
  // Twelve columns: the ten latest issue weeks plus 2025-01-06 and 2025-01-13; posthog rows follow
  // a fixed order, neither seeded nor alphabetical.
  EXPECT_EQ(result.out,
            ",2024-10-28,2024-11-04,2024-11-11,2024-11-18,2024-11-25,2024-12-02,2024-12-09,2024-12-16,"
            "2024-12-23,2024-12-30,2025-01-06,2025-01-13\n"
            "issues_closed,1,2,3,4,5,6,7,8,9,10,,\n"
            "aws_total_cost,,,,,,,,,,431.02,100.00,\n"
            "aws_avg_cost,,,,,,,,,,61.58,0.12,\n"
            "posthog_quenby_app_external_unique_users,,,,,,,,,,5,,\n"
            "posthog_quenby_app_external_total_users,,,,,,,,,,70,,\n"
            "posthog_zev_services_unique_users,,,,,,,,,,12,,\n"
            "posthog_zev_services_total_users,,,,,,,,,,340,,\n"
            "posthog_kolt_app_internal_unique_users,,,,,,,,,,2,,\n"
            "posthog_kolt_app_internal_total_users,,,,,,,,,,9,,\n");
}

TEST(UsageE2E, FirstRunCreatesAnEmptyDatabase) {
  Sandbox sandbox;
  auto result = sandbox.varnelo({"usage"});
  ASSERT_EQ(result.status, 0) << result.describe();
  // With no weeks the header is a lone comma and each row a bare label, in the same order as with
  // data.
  EXPECT_EQ(result.out,
            ",\nissues_closed\naws_total_cost\naws_avg_cost\n"
            "posthog_quenby_app_external_unique_users\nposthog_quenby_app_external_total_users\n"
            "posthog_zev_services_unique_users\nposthog_zev_services_total_users\n"
            "posthog_kolt_app_internal_unique_users\nposthog_kolt_app_internal_total_users\n");
  EXPECT_TRUE(fs::is_regular_file(data_dir(sandbox) / "progress.db"));
}

TEST(UsageE2E, UnusableDatabaseOrRowsEndWithStatusOneAndNoTable) {
  Sandbox sandbox;
  const fs::path db = data_dir(sandbox) / "progress.db";
  fs::create_directories(data_dir(sandbox));
  std::ofstream(db) << "plain text where the database should be, long enough for a header\n";
  auto not_db = sandbox.varnelo({"usage"});
  EXPECT_EQ(not_db.status, 1) << not_db.describe();
  EXPECT_EQ(not_db.out, "");
  // The error line names the path and the library's reason; standard output stays empty.
  EXPECT_EQ(not_db.err, "Failed to open the report database \"" + db.string() + "\": file is not a database\n");

  fs::remove(db);
  // The table exists again after reseeding, so the raw INSERT with no parameters can put NULL in
  // unique_users, the third column.
  seed(sandbox, {{kIssuesUpsert, {"2025-01-06", "3"}}, {"INSERT INTO posthog VALUES ('2025-01-06', 'zev_services', NULL, 4)", {}}});
  auto null_count = sandbox.varnelo({"usage"});
  EXPECT_EQ(null_count.status, 1) << null_count.describe();
  // Reading fails before anything is printed, so even the valid issues row never appears.
  EXPECT_EQ(null_count.out, "");
  EXPECT_EQ(null_count.err, "Failed to read the report database \"" + db.string() +
                                "\": Invalid column type Null at index: 2, name: unique_users (expected Integer)\n");
}

TEST(UsageE2E, OutsideAGitWorkingTreeNoDatabaseIsTouched) {
  Sandbox sandbox;
  fs::create_directories(sandbox.root() / "plain");
  auto result = sandbox.run({std::string(varnelo::test::varnelo_binary), "usage"}, "", sandbox.root() / "plain");
  EXPECT_EQ(result.status, 1) << result.describe();
  // The failure comes before any database work: not even the data folder is created.
  EXPECT_FALSE(fs::exists(data_dir(sandbox)));
}

TEST(UsageE2E, OutputThatCannotBeWrittenFailsWithOneLine) {
  Sandbox sandbox;
  seed(sandbox, {{kIssuesUpsert, {"2025-01-06", "12"}}});
  const std::string program(varnelo::test::varnelo_binary);
  struct Case {
    std::string redirect;
    std::string reason;
  };
  // Each redirect makes writing standard output fail its own way: a full device, a closed
  // descriptor, a file-size limit.
  const Case cases[] = {
      {"> /dev/full", "No space left on device (os error 28)"},
      {">&-", "Bad file descriptor (os error 9)"},
      // A file-size limit below the table's size (SIGXFSZ is ignored, so the write fails).
      {"> limited.csv; ulimit -f 0; exec \"$0\" usage > limited.csv", "File too large (os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    // A prefix test: the limited case is a whole script, the others are appended after `exec "$0"
    // usage`.
    const bool limited = c.redirect.rfind("> limited", 0) == 0;
    auto result = sandbox.run({"sh", "-c", limited ? c.redirect : "exec \"$0\" usage " + c.redirect, program});
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.err, "Failed to write the usage table to standard output: " + c.reason + "\n");
  }
  // The same for the stored PR template (here the notice that there is none).
  auto shown = sandbox.run({"sh", "-c", "exec \"$0\" branch show-pr-template > /dev/full", program});
  EXPECT_EQ(shown.status, 1) << shown.describe();
  EXPECT_EQ(shown.err, "Failed to write the PR template to standard output: No space left on device (os error 28)\n");
  // A table that could be written still ends well.
  auto fine = sandbox.varnelo({"usage"});
  EXPECT_EQ(fine.status, 0) << fine.describe();
}

}  // namespace
