/*
 * Tests the report database from creation to the printed usage table. sqlite_init_database creates
 * the data folder, the progress.db file and the issues, aws and posthog tables, and a second call
 * keeps schema and rows. progress_output_read_rows returns the latest ten dates of each table,
 * newest first, and fails as a whole on any stored value of the wrong type.
 * progress_output_write_usage_table pivots those rows into comma-separated lines with one column
 * per date. usage_run chains the steps and stops with status 1 and one line on each failure. Rows
 * are seeded with the writers' own upsert statements, and a temporary file descriptor stands in
 * for standard output.
 */
#include "reports/progress_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reports/sqlite.hpp"
#include "platform/dirs.hpp"
#include "platform/log.hpp"
#include "platform/sqlite_db.hpp"
#include "test_util.hpp"
#include "texts.hpp"

namespace {

namespace fs = std::filesystem;
namespace po = varnelo::progress_output;
namespace dbs = varnelo::db::sqlite;
namespace sql = varnelo::platform::sqlite_db;
using varnelo::platform::dirs::ProjectDirs;
using varnelo::test::stop_of;
using varnelo::test::stops_with;
using varnelo::test::TempDir;

// The writers' own statements, so seeded rows are stored the way `progress` stores them.
using varnelo::test::texts::kAwsUpsert;
using varnelo::test::texts::kIssuesUpsert;
using varnelo::test::texts::kPosthogUpsert;

// Binary mode returns the bytes exactly as written, so line breaks are compared as the code under
// test produced them.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A file standing in for standard output.
class CapturedOutput {
 public:
  // The file is truncated and readable by the owner only. fd() goes to the code under test in
  // place of standard output, and text() rereads the file by path to see what was written through
  // it.
  explicit CapturedOutput(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  }
  ~CapturedOutput() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string text() const { return slurp(path_); }

 private:
  fs::path path_;
  int fd_ = -1;
};

class ReportDatabase : public ::testing::Test {
 protected:
  // The data folder lies several levels below folders that do not yet exist, so setup must create
  // the whole chain.
  ProjectDirs dirs() const {
    return ProjectDirs{(tmp_.path() / "cache").string(), (tmp_.path() / "share" / "deep" / "varnelo").string()};
  }
  fs::path db_path() const { return fs::path(dirs().data_dir) / "progress.db"; }

  // ADD_FAILURE records a failed open without leaving the helper, so the test reports the SQLite
  // message.
  sql::Connection open() {
    auto opened = dbs::sqlite_init_database(dirs());
    if (!opened) ADD_FAILURE() << opened.error().message;
    return std::move(opened.value());
  }

  // Parameters are bound as text. The ASSERT in this void helper ends only the helper, and the
  // calling test then goes on.
  static void run(sql::Connection& connection, const char* statement, const std::vector<std::string>& params) {
    auto result = connection.execute(statement, params);
    ASSERT_TRUE(result.ok()) << statement << ": " << result.error().message;
  }

  // Rowid order lists objects in creation order. Automatic indexes have NULL sql, so they print
  // with nothing after ": ".
  std::string schema(sql::Connection& connection) {
    auto statement = connection.prepare("SELECT name, sql FROM sqlite_master ORDER BY rowid");
    EXPECT_TRUE(statement.ok());
    std::string out;
    while (true) {
      auto stepped = statement.value().step();
      if (!stepped.ok() || !stepped.value()) break;
      auto definition = statement.value().column_text(1);  // NULL for the automatic indexes
      out += statement.value().column_text(0).value() + ": " + (definition.ok() ? definition.value() : "") + "\n";
    }
    return out;
  }

  // Runs the usage table over `rows` and checks that what was printed is the returned text
  // plus the final line break.
  std::string table(po::StoredReportRows rows) {
    CapturedOutput out(tmp_.path() / "stdout.txt");
    std::string text = po::progress_output_write_usage_table(std::move(rows), out.fd());
    EXPECT_EQ(out.text(), text + "\n");
    return text;
  }

  TempDir tmp_{"progress_output_test."};
};

// Builds the six PostHog lines in printed order: quenby, then zev, then kolt, unique before total.
// Each gets the given cells, for example "" with no dates or ",," with two.
std::string empty_lines(const std::string& cells) {
  std::string out;
  for (const char* name :
       {"posthog_quenby_app_external_unique_users", "posthog_quenby_app_external_total_users",
        "posthog_zev_services_unique_users", "posthog_zev_services_total_users",
        "posthog_kolt_app_internal_unique_users", "posthog_kolt_app_internal_total_users"}) {
    out += std::string("\n") + name + cells;
  }
  return out;
}

// ---- schema ---------------------------------------------------------------------------------

TEST_F(ReportDatabase, InitCreatesFolderFileAndTablesWithTheirExactDefinitions) {
  // The data folder must not exist beforehand, so this test also covers its creation.
  ASSERT_FALSE(fs::exists(dirs().data_dir));
  sql::Connection connection = open();
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  // SQLite keeps each CREATE statement verbatim, so the expected text includes the statements'
  // line breaks and indentation. Each UNIQUE constraint adds one automatic index. posthog's counts
  // may be NULL at the schema level, but the reader rejects NULL.
  EXPECT_EQ(schema(connection),
            "issues: CREATE TABLE issues (\n            date DATE NOT NULL UNIQUE,\n"
            "            count INTEGER NOT NULL\n        )\n"
            "sqlite_autoindex_issues_1: \n"
            "aws: CREATE TABLE aws (\n            date DATE NOT NULL UNIQUE,\n"
            "            avg_cost REAL NOT NULL,\n            total_cost REAL NOT NULL\n        )\n"
            "sqlite_autoindex_aws_1: \n"
            "posthog: CREATE TABLE posthog (\n            date DATE NOT NULL,\n            event TEXT NOT NULL,\n"
            "            unique_users INTEGER,\n            total_users INTEGER,\n"
            "            UNIQUE(date, event)\n        )\n"
            "sqlite_autoindex_posthog_1: \n");
}

// The first connection closes before the second setup, which must keep the schema text and the
// stored count 12.
TEST_F(ReportDatabase, InitAgainKeepsSchemaAndRows) {
  std::string before;
  {
    sql::Connection connection = open();
    run(connection, kIssuesUpsert, {"2025-01-06", "12"});
    before = schema(connection);
  }
  sql::Connection connection = open();
  EXPECT_EQ(schema(connection), before);
  auto rows = po::progress_output_read_rows(connection);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows.value().issues.size(), 1u);
  EXPECT_EQ(rows.value().issues[0].count, 12);
}

// The logger is raised to info so the setup's messages reach stderr, and its level is put back
// afterwards. Across two setups the "Created" line appears once, because the second setup finds
// the folder already there. Paths are printed in double quotes.
TEST_F(ReportDatabase, InitLogsItsSteps) {
  auto logger = varnelo::platform::log::get("varnelo::db::sqlite");
  const auto level = logger->level();
  logger->set_level(spdlog::level::info);
  testing::internal::CaptureStderr();
  { sql::Connection first = open(); }
  { sql::Connection second = open(); }
  const std::string err = testing::internal::GetCapturedStderr();
  logger->set_level(level);
  const std::string created = "Created data directory: \"" + dirs().data_dir + "\"";
  EXPECT_NE(err.find(created), std::string::npos) << err;
  EXPECT_EQ(err.find(created), err.rfind(created)) << "an existing folder is used without a record";
  EXPECT_NE(err.find("Database path: \"" + db_path().string() + "\""), std::string::npos) << err;
  EXPECT_NE(err.find("Database initialized successfully"), std::string::npos) << err;
}

// Setup fails with SQLite's own message, and the file's bytes are unchanged afterwards.
TEST_F(ReportDatabase, FileThatIsNotADatabaseIsAnErrorAndStaysUntouched) {
  fs::create_directories(dirs().data_dir);
  const std::string junk = "this is not a database, just some text that is long enough\n";
  std::ofstream(db_path()) << junk;
  auto opened = dbs::sqlite_init_database(dirs());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "file is not a database");
  EXPECT_EQ(slurp(db_path()), junk);
}

// The data folder's path names a plain file. Opening the database inside it fails with SQLite's
// message, and the file is left in place.
TEST_F(ReportDatabase, DataFolderNamingAFileFailsToOpen) {
  fs::create_directories(fs::path(dirs().data_dir).parent_path());
  std::ofstream(dirs().data_dir) << "a file";
  auto opened = dbs::sqlite_init_database(dirs());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "unable to open database file");
  EXPECT_TRUE(fs::is_regular_file(dirs().data_dir));
}

// "share" is a file, so the data folder cannot be created below it. Setup stops with status 101
// and one line carrying the OS error text.
TEST_F(ReportDatabase, DataFolderThatCannotBeCreatedStops) {
  std::ofstream(tmp_.path() / "share") << "a file where a folder should be";
  EXPECT_TRUE(stops_with(stop_of([&] { (void)dbs::sqlite_init_database(dirs()); }), 101,
                         "^Failed to create data directory: Not a directory \\(os error 20\\)\n$"));
}

// Setup keeps a posthog table that already exists, even without UNIQUE, so the writer's upsert
// then fails on its ON CONFLICT clause.
TEST_F(ReportDatabase, ForeignPosthogTableWithoutUniqueIsLeftAndItsUpsertFails) {
  fs::create_directories(dirs().data_dir);
  {
    auto raw = sql::Connection::open(db_path().string());
    ASSERT_TRUE(raw.ok());
    run(raw.value(), "CREATE TABLE posthog (date DATE, event TEXT, unique_users INTEGER, total_users INTEGER)", {});
  }
  sql::Connection connection = open();
  EXPECT_NE(schema(connection).find("posthog: CREATE TABLE posthog (date DATE, event TEXT,"), std::string::npos);
  auto upsert = connection.execute(kPosthogUpsert, {"2025-01-06", "zev_services", "1", "2"});
  ASSERT_FALSE(upsert.ok());
  EXPECT_EQ(upsert.error().message, "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint");
}

// ---- readers --------------------------------------------------------------------------------

TEST_F(ReportDatabase, ReadsLatestTenDatesNewestFirst) {
  sql::Connection connection = open();
  // One transaction holds all twelve days of inserts.
  run(connection, "BEGIN", {});
  // Each day gets an issues and an aws row. zev gets a row on every day but the 5th, and kolt only
  // on even days.
  for (int day = 1; day <= 12; ++day) {
    const std::string date = fmt::format("2025-02-{:02}", day);
    run(connection, kIssuesUpsert, {date, std::to_string(day)});
    // Parameters are date, average, total. The text "100" becomes the real 100.0.
    run(connection, kAwsUpsert, {date, "100", "0.5"});  // integer-valued avg is widened
    if (day != 5) run(connection, kPosthogUpsert, {date, "zev_services", "1", "2"});
    if (day % 2 == 0) run(connection, kPosthogUpsert, {date, "kolt_app_internal", "3", "4"});
  }
  // The date is UNIQUE in issues, so this replaces day 12's count with 99.
  run(connection, kIssuesUpsert, {"2025-02-12", "99"});  // same week again: replaced
  run(connection, "COMMIT", {});

  auto read = po::progress_output_read_rows(connection);
  ASSERT_TRUE(read.ok()) << read.error().message;
  const auto& rows = read.value();
  // Twelve dates are stored and the ten newest are kept, from day 12 down to day 3.
  ASSERT_EQ(rows.issues.size(), 10u);
  EXPECT_EQ(rows.issues.front().date, "2025-02-12");
  EXPECT_EQ(rows.issues.front().count, 99);
  EXPECT_EQ(rows.issues.back().date, "2025-02-03");
  ASSERT_EQ(rows.aws.size(), 10u);
  EXPECT_EQ(rows.aws[0].avg_cost, 100.0);
  EXPECT_EQ(rows.aws[0].total_cost, 0.5);

  // Ten distinct PostHog dates (12 down to 2, the 5th has no row), events ascending per date.
  std::vector<std::string> seen;
  // substr(8) is the two-digit day, and the first four letters of the event are enough to tell the
  // reports apart.
  for (const auto& row : rows.posthog) seen.push_back(row.date.substr(8) + ":" + row.event.substr(0, 4));
  // The PostHog limit counts ten distinct dates, not ten rows. Days 12 down to 2, skipping 5, give
  // 16 rows. Dates run newest first, and within a date events are in ascending order, kolt before
  // zev.
  EXPECT_EQ(seen, (std::vector<std::string>{"12:kolt", "12:zev_", "11:zev_", "10:kolt", "10:zev_", "09:zev_",
                                            "08:kolt", "08:zev_", "07:zev_", "06:kolt", "06:zev_", "04:kolt",
                                            "04:zev_", "03:zev_", "02:kolt", "02:zev_"}));
}

// Both ends of the 32-bit range are read back. Newest first puts the later, negative row at index
// 0.
TEST_F(ReportDatabase, CountsAtTheEdgesOfThe32BitRangeAreRead) {
  sql::Connection connection = open();
  run(connection, kIssuesUpsert, {"2025-01-06", "2147483647"});
  run(connection, kIssuesUpsert, {"2025-01-13", "-2147483648"});
  auto read = po::progress_output_read_rows(connection);
  ASSERT_TRUE(read.ok()) << read.error().message;
  // -2147483647 - 1 is written this way because 2147483648 does not fit in an int literal.
  EXPECT_EQ(read.value().issues[0].count, -2147483647 - 1);
  EXPECT_EQ(read.value().issues[1].count, 2147483647);
}

// Each case adds one row the reader must reject beside a good issues row, and the whole read
// fails. The message names SQLite's storage class, the column index and the column name. Text too
// large for 64 bits is kept as a real in an INTEGER column, 'n/a' stays text in a REAL column, and
// a number-like date is stored as an integer.
TEST_F(ReportDatabase, ValuesOutsideTheTypeRulesFailTheWholeRead) {
  struct Case {
    std::string statement;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO posthog VALUES ('2025-01-06', 'zev_services', NULL, 3)",
       "Invalid column type Null at index: 2, name: unique_users (expected Integer)"},
      {"INSERT INTO posthog VALUES ('2025-01-06', 'zev_services', 3, NULL)",
       "Invalid column type Null at index: 3, name: total_users (expected Integer)"},
      {"INSERT INTO issues VALUES ('2025-01-06', 2147483648)",
       "Integer 2147483648 out of range at index: 1, name: count"},
      {"INSERT INTO issues VALUES ('2025-01-06', -2147483649)",
       "Integer -2147483649 out of range at index: 1, name: count"},
      // Above the 64-bit range the text is stored as a real number.
      {"INSERT INTO posthog VALUES ('2025-01-06', 'zev_services', '18446744073709551615', 1)",
       "Invalid column type Real at index: 2, name: unique_users (expected Integer)"},
      {"INSERT INTO issues VALUES ('2025-01-06', 1.5)",
       "Invalid column type Real at index: 1, name: count (expected Integer)"},
      {"INSERT INTO aws VALUES ('2025-01-06', 'n/a', 1)",
       "Invalid column type Text at index: 1, name: avg_cost (expected Real)"},
      // DATE has numeric affinity: a date that looks like a number is stored as one.
      {"INSERT INTO issues VALUES (20250106, 1)",
       "Invalid column type Integer at index: 0, name: date (expected Text)"},
      {"INSERT INTO posthog VALUES ('2025-01-06', x'00ff', 1, 1)",
       "Invalid column type Blob at index: 1, name: event (expected Text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // A fresh folder per case keeps earlier bad rows out of later cases.
    TempDir tmp("progress_output_test.");
    auto opened = dbs::sqlite_init_database(ProjectDirs{"", (tmp.path() / "data").string()});
    ASSERT_TRUE(opened.ok());
    sql::Connection& connection = opened.value();
    run(connection, kIssuesUpsert, {"2024-12-30", "1"});  // a good row read before the bad one
    run(connection, c.statement.c_str(), {});
    auto read = po::progress_output_read_rows(connection);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.message);
  }
}

// ---- table ----------------------------------------------------------------------------------

TEST_F(ReportDatabase, EmptyDatabasePrintsNamesOnly) {
  sql::Connection connection = open();
  auto read = po::progress_output_read_rows(connection);
  ASSERT_TRUE(read.ok());
  // With no dates the header is a single comma, the empty corner cell. Every row name still prints
  // with no cells.
  EXPECT_EQ(table(std::move(read.value())), ",\nissues_closed\naws_total_cost\naws_avg_cost" + empty_lines(""));
}

TEST_F(ReportDatabase, TwoDatesWithMissingAwsAndPosthogRows) {
  // Issues come in either order, and aws has a row for the later date only. The earlier date's
  // cost cells stay empty.
  po::StoredReportRows rows;
  rows.aws = {{"2025-01-13", 61.575, 431.07}};
  rows.issues = {{"2025-01-13", 9}, {"2025-01-06", 12}};
  // 61.575 is stored as 61.57500000000000284217..., so it rounds up.
  EXPECT_EQ(table(rows), ",2025-01-06,2025-01-13\nissues_closed,12,9\naws_total_cost,,431.07\naws_avg_cost,,61.58" +
                             empty_lines(",,"));
}

// The columns are the union of every table's dates in ascending order. An event outside the three
// reports adds its date column but never a line. Missing cells stay empty, costs print with two
// decimals and the last line has no line break.
TEST_F(ReportDatabase, ColumnsAreTheUnionOfAllDatesAscending) {
  po::StoredReportRows rows;
  rows.issues = {{"2025-03-03", 7}, {"2025-01-06", -2}};
  rows.aws = {{"2025-02-03", 1, 2}, {"2025-01-06", 3, 4}};
  rows.posthog = {{"2025-04-07", "zev_services", 5, 6},
                  {"2025-02-10", "somebody_else", 8, 9},  // its date is a column, its names never print
                  {"2025-02-10", "quenby_app_external", 10, 11},
                  {"2025-01-06", "kolt_app_internal", 12, 13}};
  EXPECT_EQ(table(rows),
            ",2025-01-06,2025-02-03,2025-02-10,2025-03-03,2025-04-07\n"
            "issues_closed,-2,,,7,\n"
            "aws_total_cost,4.00,2.00,,,\n"
            "aws_avg_cost,3.00,1.00,,,\n"
            "posthog_quenby_app_external_unique_users,,,10,,\n"
            "posthog_quenby_app_external_total_users,,,11,,\n"
            "posthog_zev_services_unique_users,,,,,5\n"
            "posthog_zev_services_total_users,,,,,6\n"
            "posthog_kolt_app_internal_unique_users,12,,,,\n"
            "posthog_kolt_app_internal_total_users,13,,,,");
}

// Ten dates from each table, all distinct, make 30 columns, so 30 commas in the header. The
// columns run from the first December date to the last February date.
TEST_F(ReportDatabase, ThirtyDistinctDatesAreThirtyColumns) {
  po::StoredReportRows rows;
  for (int i = 0; i < 10; ++i) {
    rows.issues.push_back({fmt::format("2025-01-{:02}", i + 1), i});
    rows.aws.push_back({fmt::format("2025-02-{:02}", i + 1), 1, 1});
    rows.posthog.push_back({fmt::format("2024-12-{:02}", i + 1), "zev_services", 1, 1});
  }
  const std::string text = table(rows);
  const std::string header = text.substr(0, text.find('\n'));
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), 30);
  EXPECT_EQ(header.substr(0, 12), ",2024-12-01,");
  EXPECT_EQ(header.substr(header.size() - 11), ",2025-02-10");
}

// Rounding works on the exact double. 0.125 and 0.375 are exact halves and go to the even digit
// (0.12, 0.38). 2.675 is stored just below its text, giving 2.67, and 61.575 just above, giving
// 61.58. 1e20 prints in full, without an exponent.
TEST_F(ReportDatabase, CostsRoundFromTheExactStoredValue) {
  const std::vector<std::pair<double, std::string>> cases = {
      {100, "100.00"}, {0.125, "0.12"}, {0.375, "0.38"}, {2.675, "2.67"}, {61.575, "61.58"},
      {1234.5, "1234.50"}, {0, "0.00"}, {-0.125, "-0.12"}, {-3, "-3.00"}, {1e20, "100000000000000000000.00"},
  };
  for (const auto& [value, expected] : cases) {
    po::StoredReportRows rows;
    rows.aws = {{"2025-01-06", value, value}};
    const std::string text = table(rows);
    EXPECT_NE(text.find("\naws_total_cost," + expected + "\naws_avg_cost," + expected + "\n"), std::string::npos)
        << value << " in\n" << text;
  }
}

// The writer binds costs as text, REAL affinity stores them as doubles, and they round as above.
// Total: 2.675 gives 2.67, then 100 gives 100.00. Average: 61.575 gives 61.58, then 0.125 gives
// 0.12.
TEST_F(ReportDatabase, CostsStoredAsTextByTheWriterPrintFromTheStoredDouble) {
  sql::Connection connection = open();
  run(connection, kAwsUpsert, {"2025-01-06", "61.575", "2.675"});
  run(connection, kAwsUpsert, {"2025-01-13", "0.125", "100"});
  auto read = po::progress_output_read_rows(connection);
  ASSERT_TRUE(read.ok());
  const std::string text = table(std::move(read.value()));
  EXPECT_NE(text.find("\naws_total_cost,2.67,100.00\naws_avg_cost,61.58,0.12\n"), std::string::npos) << text;
}

// ---- the command ----------------------------------------------------------------------------

TEST_F(ReportDatabase, UsagePrintsTheStoredTable) {
  {
    // The scope closes this connection before usage_run opens the database on its own.
    sql::Connection connection = open();
    run(connection, kIssuesUpsert, {"2025-01-06", "12"});
    run(connection, kPosthogUpsert, {"2025-01-06", "zev_services", "3", "40"});
  }
  CapturedOutput out(tmp_.path() / "usage.txt");
  // usage_run writes the table and one final line break to the given descriptor.
  po::usage_run(dirs(), out.fd());
  EXPECT_EQ(out.text(),
            ",2025-01-06\nissues_closed,12\naws_total_cost,\naws_avg_cost,\n"
            "posthog_quenby_app_external_unique_users,\nposthog_quenby_app_external_total_users,\n"
            "posthog_zev_services_unique_users,3\nposthog_zev_services_total_users,40\n"
            "posthog_kolt_app_internal_unique_users,\nposthog_kolt_app_internal_total_users,\n");
}

// Three failures each stop with status 1 and a single line: no known data folder, a file that is
// not a database, and a NULL count.
TEST_F(ReportDatabase, UsageFailuresPrintOneLineAndEndWithStatusOne) {
  CapturedOutput out(tmp_.path() / "usage.txt");
  EXPECT_TRUE(stops_with(stop_of([&] { po::usage_run(std::nullopt, out.fd()); }), 1,
                         "^No per-user data directory is known, so the report database cannot be opened\n$"));

  fs::create_directories(dirs().data_dir);
  std::ofstream(db_path()) << "not a database, but long enough to look like a header of one";
  EXPECT_TRUE(stops_with(stop_of([&] { po::usage_run(dirs(), out.fd()); }), 1,
                         "^Failed to open the report database \".*/progress.db\": file is not a database\n$"));

  // Removing the junk file lets setup create a fresh database for the third failure.
  fs::remove(db_path());
  {
    sql::Connection connection = open();
    run(connection, kIssuesUpsert, {"2025-01-06", "12"});
    run(connection, "INSERT INTO posthog VALUES ('2025-01-06', 'zev_services', NULL, 3)", {});
  }
  EXPECT_TRUE(
      stops_with(stop_of([&] { po::usage_run(dirs(), out.fd()); }), 1,
                 "^Failed to read the report database \".*/progress.db\": Invalid column type Null at index: 2, "
                 "name: unique_users \\(expected Integer\\)\n$"));
  // None of the three failures writes anything to the output descriptor.
  EXPECT_EQ(out.text(), "") << "no table is printed";
}

}  // namespace
