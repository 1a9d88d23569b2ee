// `varnelo progress` end to end: fake gh for the closed issues, a Cost Explorer stand-in that
// checks the signature, a PostHog stand-in, and the rows it leaves in progress.db, read back
// by `usage`.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cost_explorer_standin.hpp"
#include "http_server.hpp"
#include "reports/sqlite.hpp"
#include "platform/sqlite_db.hpp"
#include "sandbox.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = varnelo::platform::sqlite_db;
using varnelo::test::CostExplorerAccount;
using varnelo::test::HttpServer;
using varnelo::test::RecordedRequest;
using varnelo::test::Reply;
using varnelo::test::Sandbox;

constexpr const char* kSecret = "SECRETKEY-e2e/Qx+7";
constexpr const char* kToken = "SESSIONTOKEN-e2e-5Hk";
constexpr const char* kPosthogKey = "phx_SECRETPOSTHOGKEY";

// Two closed issues in the shape `gh search issues --json ...` prints.
constexpr const char* kTwoIssues =
    R"([{"author":{"login":"ana","type":"User"},"authorAssociation":"MEMBER","body":"Fix it",)"
    R"("closedAt":"2025-01-08T10:00:00Z","commentsCount":1,"createdAt":"2025-01-02T09:00:00Z",)"
    R"("id":"I_kwA1","isLocked":false,"isPullRequest":false,"number":11,"state":"closed",)"
    R"("title":"Login fails","updatedAt":"2025-01-08T10:00:00Z","url":"https://github.com/koltworks/a/issues/11"},)"
    R"({"author":{"login":"bo"},"body":null,"closedAt":"2025-01-09T10:00:00Z","id":"I_kwA2","number":12,)"
    R"("title":"Typo"}])"
    "\n";

// PostHog answers by report: the three query templates differ in their e-mail conditions.
Reply posthog_reply(const RecordedRequest& request) {
  if (request.header("Authorization") != std::string("Bearer ") + kPosthogKey) return Reply(401, {}, "{}");
  std::string counts;
  if (request.body.find("'%https://") != std::string::npos) {
    counts = R"([["unique_users",12],["total_users",340]])";
  } else if (request.body.find("ifNull(not(match(") != std::string::npos) {
    counts = R"([["unique_users",5],["total_users",70]])";
  } else {
    counts = R"([["unique_users",2],["total_users",9]])";
  }
  return Reply(200, {{"Content-Type", "application/json"}},
               R"({"columns":["header","total"],"results":)" + counts + "}");
}

// Each test gets a fresh sandbox and two local HTTP servers. Members are built in declaration
// order, so `account_` exists before `aws_`. The `aws_` handler captures `this` and reads
// `account_` at request time, so a test that changes `account_.amounts` between runs changes the
// next answer.
class ProgressE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.set_env("AWS_ACCESS_KEY_ID", "AKIDE2E");
    sandbox_.set_env("AWS_SECRET_ACCESS_KEY", kSecret);
    sandbox_.set_env("AWS_SESSION_TOKEN", kToken);
    sandbox_.set_env("AWS_ENDPOINT_URL_COST_EXPLORER", aws_.url());
    sandbox_.set_env("VARNELO_POSTHOG_URL", posthog_.url());
    sandbox_.set_env("NO_PROXY", "127.0.0.1");
    sandbox_.set_env("SPDLOG_LEVEL", "debug");
    sandbox_.fake_rule("gh", "--project koltworks/1 -q", kTwoIssues);
    sandbox_.fake_rule("gh", "--project koltworks/2 -q", "[]\n");
    sandbox_.fake_rule("gh", "--project koltworks/3 -q", "[]\n");
  }

  std::vector<std::string> progress_args() const {
    // The project list has stray spaces and repeats project 1. The run must trim each entry and
    // keep the repeat, so the issue count is 2 + 0 + 0 + 2 = 4.
    return {"progress", "--projects", "1, 2 ,3,1", "--posthog-api-key", kPosthogKey, "--posthog-project-id", "12345"};
  }

  // progress.db is kept under the sandbox home, in this folder.
  fs::path data_dir() const { return sandbox_.home() / ".local" / "share" / "varnelo"; }

  // Every row of the report tables as text, table by table.
  std::vector<std::string> rows() const {
    // The checks here use EXPECT, not ASSERT, because gtest's ASSERT macros only compile in
    // functions that return void.
    auto db = sql::Connection::open((data_dir() / "progress.db").string());
    EXPECT_TRUE(db.ok());
    std::vector<std::string> out;
    // Each SELECT joins a row's columns with '|' into one text. Sorting by date, and for PostHog
    // also by event, keeps the order the same from run to run, so whole vectors can be compared.
    for (const char* select :
         {"SELECT 'issues|' || date || '|' || count FROM issues ORDER BY date",
          "SELECT 'aws|' || date || '|' || avg_cost || '|' || total_cost FROM aws ORDER BY date",
          "SELECT 'posthog|' || date || '|' || event || '|' || unique_users || '|' || total_users FROM posthog "
          "ORDER BY date, event"}) {
      auto statement = db.value().prepare(select);
      EXPECT_TRUE(statement.ok()) << select;
      // step() yields true while a row is available, so the loop reads the first column of each
      // row.
      while (statement.ok() && statement.value().step().value()) {
        out.push_back(statement.value().column_text(0).value());
      }
    }
    return out;
  }

  // gh calls other than the start-up's `gh auth status`.
  std::size_t gh_searches() const {
    std::size_t count = 0;
    // Only calls whose first argument is "search" count. The bool adds 0 or 1.
    for (const auto& call : sandbox_.fake_calls("gh")) count += !call.empty() && call[0] == "search";
    return count;
  }

  // No secret in what the run printed or in any file it left.
  void expect_no_secrets(const varnelo::test::CommandResult& result) const {
    // Each marker is a substring of one of the three credentials above. Both output streams and
    // every regular file under the home are searched, which covers progress.db and the cache
    // files.
    for (const char* secret : {"SECRETKEY", "SESSIONTOKEN", "SECRETPOSTHOGKEY"}) {
      EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
      EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
      // The walk is recursive, so the cache folder and the data folder are both included.
      for (const auto& entry : fs::recursive_directory_iterator(sandbox_.home())) {
        // Directories and other non-regular entries are skipped; only file contents are read, in
        // binary mode.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << entry.path();
      }
    }
  }

  Sandbox sandbox_;
  // From the expected rows, the two amounts make 1.5 + 0.25 = 1.75 a day. Seven days of that give
  // 7 × 1.75 = 12.25 in total.
  CostExplorerAccount account_{"AKIDE2E", kSecret, kToken, {"1.5", "0.25"}};
  // The lambda runs for each request, so it uses whatever `account_` holds at that moment.
  HttpServer aws_{[this](const RecordedRequest& r) { return varnelo::test::cost_explorer_reply(r, account_); }};
  // The PostHog server answers through `posthog_reply`, so it checks the bearer key on every
  // request.
  HttpServer posthog_{posthog_reply};
};

TEST_F(ProgressE2E, StoresTheWeeksFiguresReusesTheCachesAndUsagePrintsThem) {
  // `local_monday_text(1)` is the Monday one week back. The Cost Explorer period runs from that
  // day to this week's Monday, which is also the date of every stored row.
  const std::string monday = varnelo::test::local_monday_text();
  const std::string last_monday = varnelo::test::local_monday_text(1);

  // A successful run prints nothing on standard output; its records all go to standard error.
  auto first = sandbox_.varnelo(progress_args());
  ASSERT_EQ(first.status, 0) << first.describe();
  EXPECT_EQ(first.out, "");
  const std::vector<std::string> expected = {
      "issues|" + monday + "|4",
      "aws|" + monday + "|1.75|12.25",
      "posthog|" + monday + "|kolt_app_internal|2|9",
      "posthog|" + monday + "|quenby_app_external|5|70",
      "posthog|" + monday + "|zev_services|12|340",
  };
  // All five rows share this Monday. The PostHog rows come out sorted by event, not in the order
  // the reports were asked.
  EXPECT_EQ(rows(), expected);

  // Project 1 is listed twice: searched once, then from its cache, and counted twice.
  EXPECT_EQ(gh_searches(), 3u);
  // Exactly one Cost Explorer request was made, and its body must carry the week as TimePeriod.
  ASSERT_EQ(aws_.request_count(), 1u);
  EXPECT_EQ(nlohmann::json::parse(aws_.requests()[0].body)["TimePeriod"],
            nlohmann::json({{"Start", last_monday}, {"End", monday}}));
  // One PostHog request per report, all three sent to the query path of project 12345.
  EXPECT_EQ(posthog_.request_count(), 3u);
  EXPECT_EQ(posthog_.requests()[0].target, "/api/projects/12345/query/");
  // These records only appear because SetUp raised the log level. Under the default filter, the
  // later tests see only failure lines.
  for (const std::string& record : std::vector<std::string>{
           "Successfully fetched 2 items from milestone 11", "Successfully fetched 0 items from milestone 11",
           monday + ": 4",
        "Saved issues count to database: 4 on " + monday, "Fetching AWS cost data for " + last_monday + " to " + monday,
           "Number of days: 7", "Saved AWS costs to database: avg=$1.75, total=$12.25 on " + monday}) {
    // On a miss, the whole of standard error is printed next to the missing record.
    EXPECT_NE(first.err.find(record), std::string::npos) << record << "\n" << first.err;
  }
  expect_no_secrets(first);

  // Within 15 minutes: the same figures, from the caches, without gh searches or requests.
  auto second = sandbox_.varnelo(progress_args());
  // Every counter is unchanged from the first run, so the rows were rewritten from the caches
  // alone. The Cost Explorer cache is also named in the log.
  ASSERT_EQ(second.status, 0) << second.describe();
  EXPECT_EQ(rows(), expected);
  EXPECT_EQ(gh_searches(), 3u);
  EXPECT_EQ(aws_.request_count(), 1u);
  EXPECT_EQ(posthog_.request_count(), 3u);
  EXPECT_NE(second.err.find("Using cached AWS cost data for " + last_monday + " to " + monday), std::string::npos);
  expect_no_secrets(second);

  // `usage` prints CSV. The header has an empty first cell and then the Monday, followed by one
  // line per metric. Its PostHog order (quenby, zev, kolt) differs from the table order.
  auto usage = sandbox_.varnelo({"usage"});
  ASSERT_EQ(usage.status, 0) << usage.describe();
  EXPECT_EQ(usage.out, "," + monday +
                           "\n"
                           "issues_closed,4\n"
                           "aws_total_cost,12.25\n"
                           "aws_avg_cost,1.75\n"
                           "posthog_quenby_app_external_unique_users,5\n"
                           "posthog_quenby_app_external_total_users,70\n"
                           "posthog_zev_services_unique_users,12\n"
                           "posthog_zev_services_total_users,340\n"
                           "posthog_kolt_app_internal_unique_users,2\n"
                           "posthog_kolt_app_internal_total_users,9\n");
}

// Cache files stamped in the future must not count as fresh: each source is asked again.
TEST_F(ProgressE2E, CacheFilesStampedDaysAheadAreAskedAgain) {
  const std::string monday = varnelo::test::local_monday_text();
  ASSERT_EQ(sandbox_.varnelo(progress_args()).status, 0);
  EXPECT_EQ(gh_searches(), 3u);
  // A clock that ran five days ahead when they were written.
  const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(5 * 24);
  for (const auto& entry : fs::directory_iterator(sandbox_.home() / ".cache" / "varnelo")) {
    fs::last_write_time(entry.path(), ahead);
  }
  // A new daily amount of 3 shows that the second answer really reached the database. It gives avg
  // 3.0 and total 7 × 3 = 21.0, replacing this Monday's earlier aws row.
  account_.amounts = {"3"};

  auto second = sandbox_.varnelo(progress_args());
  ASSERT_EQ(second.status, 0) << second.describe();
  // Each counter doubles: 3→6 gh searches, 1→2 Cost Explorer requests and 3→6 PostHog requests.
  EXPECT_EQ(gh_searches(), 6u);
  EXPECT_EQ(aws_.request_count(), 2u);
  EXPECT_EQ(posthog_.request_count(), 6u);
  // Index 1 is the aws row, because the issues query comes first in `rows()`.
  EXPECT_EQ(rows().at(1), "aws|" + monday + "|3.0|21.0");
}

TEST_F(ProgressE2E, AwsFailuresAreReportedAndTheRunGoesOn) {
  const std::string monday = varnelo::test::local_monday_text();
  // A wrong secret first (answered with the service's error), then no credentials at all.
  sandbox_.set_env("AWS_SECRET_ACCESS_KEY", "SECRETKEY-wrong");
  auto wrong = sandbox_.varnelo(progress_args());
  ASSERT_EQ(wrong.status, 1) << wrong.describe();
  EXPECT_NE(wrong.err.find("Failed to get AWS costs: InvalidSignatureException: "), std::string::npos) << wrong.err;
  expect_no_secrets(wrong);

  // With all three variables gone, the failure must come before any request. The recorded requests
  // are cleared so the next count covers only this run.
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) sandbox_.unset_env(name);
  aws_.clear_requests();
  auto missing = sandbox_.varnelo(progress_args());
  ASSERT_EQ(missing.status, 1) << missing.describe();
  EXPECT_NE(missing.err.find("Failed to get AWS costs: no AWS credentials found"), std::string::npos) << missing.err;
  EXPECT_EQ(aws_.request_count(), 0u);

  // A credentials file that cannot be read (reading a process's memory at offset 0 fails with
  // EIO) is named with the reason, not taken for a missing profile.
  sandbox_.set_env("AWS_SHARED_CREDENTIALS_FILE", "/proc/self/mem");
  // This run keeps the variables unset and points the credentials file at /proc/self/mem. It must
  // report the read error and still send no request.
  auto unreadable = sandbox_.varnelo(progress_args());
  ASSERT_EQ(unreadable.status, 1) << unreadable.describe();
  EXPECT_NE(unreadable.err.find("AWS costs: could not read the AWS credentials file \"/proc/self/mem\": "
                                "Input/output error (os error 5)\n"),
            std::string::npos)
      << unreadable.err;
  EXPECT_EQ(aws_.request_count(), 0u);

  // No aws row; the issues and PostHog rows are there.
  auto stored = rows();
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.at(0), "issues|" + monday + "|4");
  EXPECT_EQ(stored.at(1).rfind("posthog|", 0), 0u);
}

TEST_F(ProgressE2E, RemoteTextIsEscapedInTheLogAndAnEmptyProjectListIsOneProject) {
  // gh's message ends up in an info record and in the failure line: neither obeys it.
  sandbox_.fake_rule("gh", "--project koltworks/ -q", "", "\x1b[2Jwiped \xe2\x80\xae" "evil\n", 1);
  // The info level is chosen so the info record that carries gh's message is printed too.
  sandbox_.set_env("SPDLOG_LEVEL", "info");
  // An empty project setting, with no --projects flag, still yields one project whose name is
  // empty. That is why gh is asked for a project with nothing after the slash.
  sandbox_.set_env("VARNELO_PROGRESS_PROJECTS", "");
  auto result = sandbox_.varnelo({"progress", "--posthog-api-key", kPosthogKey, "--posthog-project-id", "12345"});
  EXPECT_EQ(result.status, 1) << result.describe();
  // Neither raw sequence may reach standard error. Both must appear escaped, in the item-list
  // record and in the failure line.
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("\xe2\x80\xae"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Github project item-list command failed for milestone 11: \\x1b[2Jwiped \\u{202e}evil"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("Closed issues of project : gh search failed: \\x1b[2Jwiped \\u{202e}evil\n"),
            std::string::npos)
      << result.err;
  // The one project searched is the empty one.
  EXPECT_EQ(gh_searches(), 1u);
}

TEST_F(ProgressE2E, AnUnusablePosthogSettingStopsBeforeAnyStep) {
  // A base address with a query string must be refused while the client is being built.
  sandbox_.set_env("VARNELO_POSTHOG_URL", posthog_.url() + "/?x=1");
  auto result = sandbox_.varnelo(progress_args());
  // Status 101 marks a stop before any step runs, as distinct from the 1 of a run whose sources
  // failed.
  EXPECT_EQ(result.status, 101) << result.describe();
  EXPECT_NE(result.err.find("Failed to create the PostHog client: VARNELO_POSTHOG_URL: invalid base address"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(gh_searches(), 0u);
  EXPECT_EQ(aws_.request_count(), 0u);
  EXPECT_EQ(posthog_.request_count(), 0u);
  // `rows()` finds the tables and no rows, rather than a failed prepare. So the database was
  // created with its tables before this stop.
  EXPECT_EQ(rows(), std::vector<std::string>{});
}

TEST_F(ProgressE2E, DatabaseAttemptThenKeyAndProjectStopsThenNoConnection) {
  // Without the key: the database is made first, then the stop.
  auto no_key = sandbox_.varnelo({"progress", "--posthog-project-id", "12345"});
  EXPECT_EQ(no_key.status, 101) << no_key.describe();
  // `rfind` starts at size() - 2 to step over the trailing newline and find the one before it. For
  // "a\nPostHog API key is required\n", the substring is just the last line.
  EXPECT_EQ(no_key.err.substr(no_key.err.rfind('\n', no_key.err.size() - 2) + 1), "PostHog API key is required\n");
  // The database file exists although the run stopped: it is created before the key check.
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "progress.db"));

  // The second stop works the same way: a missing project ID ends the run with 101 and that one
  // line.
  auto no_project = sandbox_.varnelo({"progress", "--posthog-api-key", kPosthogKey});
  EXPECT_EQ(no_project.status, 101) << no_project.describe();
  EXPECT_EQ(no_project.err.substr(no_project.err.rfind('\n', no_project.err.size() - 2) + 1),
            "PostHog project ID is required\n");

  // A database that cannot be opened: the stops still come first, then one line and status 1.
  const fs::path db = data_dir() / "progress.db";
  // The database is replaced with plain text so that opening it fails on content, not on a missing
  // file.
  fs::remove(db);
  std::ofstream(db) << "plain text where the database should be, long enough for a header\n";
  // Unsetting the level restores the default filter, so standard error must hold only the stop's
  // line, compared whole.
  sandbox_.unset_env("SPDLOG_LEVEL");
  // The key check still comes before the database is opened: the broken file adds no line.
  auto still_no_key = sandbox_.varnelo({"progress", "--posthog-project-id", "12345"});
  EXPECT_EQ(still_no_key.status, 101) << still_no_key.describe();
  EXPECT_EQ(still_no_key.err, "PostHog API key is required\n");

  // With all settings present, the open failure ends the run with status 1 and a single line,
  // before any source is contacted.
  auto unusable = sandbox_.varnelo(progress_args());
  EXPECT_EQ(unusable.status, 1) << unusable.describe();
  EXPECT_EQ(unusable.out, "");
  EXPECT_EQ(unusable.err, "Failed to open the report database \"" + db.string() + "\": file is not a database\n");
  EXPECT_EQ(gh_searches(), 0u);
  EXPECT_EQ(aws_.request_count(), 0u);
  EXPECT_EQ(posthog_.request_count(), 0u);
}

// ---- a failing source keeps the stored row and the run fails ----

// Every row of the report tables of `db` as text, table by table (as ProgressE2E::rows).
std::vector<std::string> table_rows(const fs::path& db) {
  // This is the same read as `rows()` without dates, because every row in this suite belongs to
  // one Monday. Issues and aws hold one row each; PostHog rows are sorted by event.
  auto connection = sql::Connection::open(db.string());
  EXPECT_TRUE(connection.ok());
  std::vector<std::string> out;
  for (const char* select :
       {"SELECT 'issues|' || count FROM issues", "SELECT 'aws|' || avg_cost || '|' || total_cost FROM aws",
        "SELECT 'posthog|' || event || '|' || unique_users || '|' || total_users FROM posthog ORDER BY event"}) {
    auto statement = connection.value().prepare(select);
    while (statement.ok() && statement.value().step().value()) out.push_back(statement.value().column_text(0).value());
  }
  return out;
}

// Cost Explorer's answer to `request` passed through `change` (the parsed body, the page asked).
Reply changed_costs(const RecordedRequest& request, const CostExplorerAccount& account,
                    const std::function<void(nlohmann::json&, bool second_page)>& change) {
  // Error answers pass through unchanged. A 200 answer is parsed, changed, and serialized again.
  // `second_page` is true when the request itself carried a NextPageToken.
  Reply reply = varnelo::test::cost_explorer_reply(request, account);
  if (reply.status != 200) return reply;
  nlohmann::json body = nlohmann::json::parse(reply.body);
  change(body, nlohmann::json::parse(request.body).contains("NextPageToken"));
  reply.body = body.dump();
  return reply;
}

// One way a source can fail (or not), and what the run leaves behind. Each row is a test of its
// own, so that the rows run side by side.
struct SourceFailure {
  // Besides naming the test, the name is compared literally further down to pick the read-only
  // case, so renaming that row changes what the test does.
  std::string name = {};
  std::string gh_project_2 = "[]\n";  // what `gh search` prints for project 2 (exit 0)...
  std::string gh_project_2_error = {};     // ...or this on standard error with exit 1
  std::function<Reply(const RecordedRequest&)> posthog = {};  // empty: the usual answers
  std::function<Reply(const RecordedRequest&)> aws = {};  // empty: the stand-in
  std::function<void(sql::Connection&)> database = {};  // done to the seeded database
  std::vector<std::string> rows = {};  // expected afterwards
  std::vector<std::string> err_lines = {};  // expected failure lines on standard error
  std::string out = {};  // expected standard output
  std::vector<std::string> no_cache = {};  // cache name prefixes that must not exist
  // Defaults to 1 because most rows expect a failing source to fail the run.
  int status = 1;
};

// gtest shows a row by its name.
void PrintTo(const SourceFailure& row, std::ostream* out) { *out << row.name; }

// The Monday is taken when the rows are built. The tests later compare it with the Monday they
// compute themselves.
std::vector<SourceFailure> source_failures() {
  const std::string monday = varnelo::test::local_monday_text();
  // The rows an earlier run stored for this Monday; a clean run now stores issues 2, aws
  // 1.75|12.25 and PostHog 12|340 (zev), 5|70 (quenby), 2|9 (kolt).
  const std::vector<std::string> earlier = {"issues|9", "aws|8.5|59.5", "posthog|kolt_app_internal|1|1",
                                            "posthog|quenby_app_external|1|1", "posthog|zev_services|1|1"};
  // Issues come to 2 because this suite passes only projects 1 and 2, with two issues and none.
  const std::vector<std::string> fresh = {"issues|2", "aws|1.75|12.25", "posthog|kolt_app_internal|2|9",
                                          "posthog|quenby_app_external|5|70", "posthog|zev_services|12|340"};
  using Case = SourceFailure;
  // Copies the list and replaces one entry. Index 0 is issues, 1 is aws, and 2–4 are PostHog
  // sorted by event: kolt, quenby, zev. Index 4 is therefore zev_services.
  const auto with = [&](std::vector<std::string> rows, std::size_t index, const std::string& row) {
    rows[index] = row;
    return rows;
  };
  // Only the request that `posthog_reply` would answer with 12/340 gets the failure. The other two
  // reports answer as usual.
  const auto zev_only = [](Reply failure) {
    return [failure](const RecordedRequest& request) {
      return request.body.find("'%https://") != std::string::npos ? failure : posthog_reply(request);
    };
  };
  // The same credentials and daily amounts as the fixture, so an unchanged answer gives
  // 1.75|12.25.
  const CostExplorerAccount account{"AKIDE2E", kSecret, kToken, {"1.5", "0.25"}};
  const std::string last_monday = varnelo::test::local_monday_text(1);
  // In each failing row, only the failing source keeps its earlier row, and that source's cache
  // file must not be written. PostHog failures are expected on standard output, Cost Explorer and
  // gh failures on standard error.
  std::vector<Case> cases = {
      {.name = "a clean run", .rows = fresh, .status = 0},
      {.name = "gh search failing",
       .gh_project_2_error = "HTTP 502: Bad Gateway (https://api.github.com/graphql)\n",
       .rows = with(fresh, 0, earlier[0]),
       .err_lines = {"Closed issues of project 2: gh search failed: HTTP 502: Bad Gateway "
                     "(https://api.github.com/graphql)"},
       .no_cache = {"2_open_issues"}},
      {.name = "one unreadable project item",
       .gh_project_2 = R"([{"id":"I_1","title":"ok"},{"id":7,"title":"id is a number"}])",
       .rows = with(fresh, 0, earlier[0]),
       .err_lines = {"Closed issues of project 2: the answer is not a list of project items: invalid type: "
                     "integer `7`, expected a string at line 1 column 34"},
       .no_cache = {"2_open_issues"}},
      {.name = "a null answer",
       .gh_project_2 = "null\n",
       .rows = with(fresh, 0, earlier[0]),
       .err_lines = {"Closed issues of project 2: the answer is null, not a list of project items"},
       .no_cache = {"2_open_issues"}},
      {.name = "an object answer",
       .gh_project_2 = R"({"id":"I_1","title":"one issue, not a list"})" "\n",
       .rows = with(fresh, 0, earlier[0]),
       .err_lines = {"Closed issues of project 2: the answer is not a list of project items: invalid type: map, "
                     "expected a sequence at line 1 column 0"},
       .no_cache = {"2_open_issues"}},
      {.name = "a search that reached its limit",
       .gh_project_2 = R"({"limit_reached":1000})" "\n",
       .rows = with(fresh, 0, earlier[0]),
       .err_lines = {"Closed issues of project 2: the search reached its limit of 1000 issues: the answer may be cut"},
       .no_cache = {"2_open_issues"}},
      {.name = "PostHog 401",
       .posthog = zev_only(Reply(401, {{"Content-Type", "application/json"}},
                                 R"({"type":"authentication_error","detail":"Personal API key is invalid."})")),
       .rows = with(fresh, 4, earlier[4]),
       .out = "Error querying PostHog for zev_services: the server answered 401 Unauthorized: Personal API key is "
              "invalid.\n",
       .no_cache = {"posthog_zev_services_totals"}},
      {.name = "PostHog 200 with an unexpected shape",
       .posthog = zev_only(Reply(200, {{"Content-Type", "application/json"}},
                                 R"({"results":[["unique_users","12"],["total_users",340]]})")),
       .rows = with(fresh, 4, earlier[4]),
       .out = "Error querying PostHog for zev_services: the unique_users count \"12\" is not a whole number\n",
       .no_cache = {"posthog_zev_services_totals"}},
      {.name = "Cost Explorer 403",
       .aws = [](const RecordedRequest&) {
         // A 403 is passed through whole, so the program must report the service's error type and
         // message.
         return varnelo::test::cost_explorer_error(403, "AccessDeniedException",
                                                   "User is not authorized to perform: ce:GetCostAndUsage");
       },
       .rows = with(fresh, 1, earlier[1]),
       .err_lines = {"AWS costs: AccessDeniedException: User is not authorized to perform: ce:GetCostAndUsage"},
       .no_cache = {"aws_costs_"}},
      {.name = "Cost Explorer with two pages",
       .aws = [account](const RecordedRequest& request) {
         // Only the first answer gets a NextPageToken, so the program asks once more and stops.
         // Both pages' days add up: 2 × 1.75 = 3.5 a day and 2 × 12.25 = 24.5 in total, and the
         // run succeeds.
         return changed_costs(request, account, [](nlohmann::json& body, bool second_page) {
           if (!second_page) body["NextPageToken"] = "page-2";
         });
       },
       .rows = with(fresh, 1, "aws|3.5|24.5"),
       .status = 0},
      {.name = "a numeric amount",
       .aws = [account](const RecordedRequest& request) {
         return changed_costs(request, account, [](nlohmann::json& body, bool) {
           // The first day's amount becomes a JSON number instead of text, which must be refused.
           body["ResultsByTime"][0]["Groups"][0]["Metrics"]["UnblendedCost"]["Amount"] = 1.5;
         });
       },
       .rows = with(fresh, 1, earlier[1]),
       .err_lines = {"AWS costs: the amount 1.5 of \"" + varnelo::test::local_monday_text(1) + "\" is not a number"},
       .no_cache = {"aws_costs_"}},
      {.name = "Cost Explorer with three of the seven days",
       .aws = [account](const RecordedRequest& request) {
         return changed_costs(request, account, [](nlohmann::json& body, bool) {
           auto& days = body["ResultsByTime"];
           // Removing the first four of seven days leaves three. The error counts the four missing
           // days and names the first one, the previous Monday.
           days.erase(days.begin(), days.begin() + 4);
         });
       },
       .rows = with(fresh, 1, earlier[1]),
       .err_lines = {"AWS costs: the answer misses 4 of the 7 days of the period " + last_monday + " to " + monday +
                     ", the first \"" + last_monday + "\""},
       .no_cache = {"aws_costs_"}},
      {.name = "Cost Explorer in two currencies",
       .aws = [account](const RecordedRequest& request) {
         return changed_costs(request, account, [](nlohmann::json& body, bool) {
           // One day in USD and another in JPY must be refused rather than summed.
           body["ResultsByTime"][3]["Groups"][0]["Metrics"]["UnblendedCost"]["Unit"] = "JPY";
         });
       },
       .rows = with(fresh, 1, earlier[1]),
       .err_lines = {"AWS costs: the costs are in more than one currency: \"USD\" and \"JPY\""},
       .no_cache = {"aws_costs_"}},
      {.name = "a read-only database",
       .database = [](sql::Connection&) {},  // marked read-only below
       .rows = earlier,
       .err_lines = {"Closed issues: the count could not be stored: attempt to write a readonly database",
                     "AWS costs: could not be stored: attempt to write a readonly database",
                     "PostHog report zev_services: the counts could not be stored: attempt to write a readonly "
                     "database",
                     "PostHog report quenby_app_external: the counts could not be stored: attempt to write a "
                     "readonly database",
                     "PostHog report kolt_app_internal: the counts could not be stored: attempt to write a readonly "
                     "database"}},
      {.name = "the database locked during the run",
       .database = [](sql::Connection& db) { ASSERT_TRUE(db.exec("BEGIN IMMEDIATE").ok()); },
       .rows = earlier,
       .err_lines = {"Closed issues: the count could not be stored: database is locked",
                     "AWS costs: could not be stored: database is locked",
                     "PostHog report zev_services: the counts could not be stored: database is locked",
                     "PostHog report quenby_app_external: the counts could not be stored: database is locked",
                     "PostHog report kolt_app_internal: the counts could not be stored: database is locked"}},
  };

  // A 200 answer without days, in each shape it may take.
  for (const auto& [none, shape] :
       {std::pair{"{}", "an object"}, std::pair{"null", "null"}, std::pair{"[]", "a list"}}) {
    // Each shape of an empty ResultsByTime gets its own row: an object, null and an empty list.
    // The expected error is the same for all three.
    cases.push_back({.name = std::string("Cost Explorer with ResultsByTime ") + shape,
                     .aws = [account, none](const RecordedRequest& request) {
                       return changed_costs(request, account, [none](nlohmann::json& body, bool) {
                         // Whatever was in ResultsByTime is replaced by the parsed empty value.
                         body["ResultsByTime"] = nlohmann::json::parse(none);
                       });
                     },
                     .rows = with(fresh, 1, earlier[1]),
                     .err_lines = {"AWS costs: the answer holds no day of the period " + last_monday + " to " + monday},
                     .no_cache = {"aws_costs_"}});
  }
  return cases;
}

// The fixture has no members: each parameterized test builds its own sandbox and servers from its
// row.
class ProgressSourceFailures : public ::testing::TestWithParam<SourceFailure> {};

TEST_P(ProgressSourceFailures, AFailingSourceKeepsTheStoredRowAndTheRunFails) {
  const SourceFailure& c = GetParam();
  const std::string monday = varnelo::test::local_monday_text();
  const CostExplorerAccount account{"AKIDE2E", kSecret, kToken, {"1.5", "0.25"}};
  Sandbox sandbox({.origin = false});
  HttpServer aws(c.aws ? c.aws
                       : std::function<Reply(const RecordedRequest&)>([account](const RecordedRequest& r) {
                           return varnelo::test::cost_explorer_reply(r, account);
                         }));
  // The same fallback applies to PostHog: an empty handler means `posthog_reply`.
  HttpServer posthog(c.posthog ? c.posthog : std::function<Reply(const RecordedRequest&)>(posthog_reply));
  sandbox.set_env("AWS_ACCESS_KEY_ID", "AKIDE2E");
  sandbox.set_env("AWS_SECRET_ACCESS_KEY", kSecret);
  sandbox.set_env("AWS_SESSION_TOKEN", kToken);
  sandbox.set_env("AWS_ENDPOINT_URL_COST_EXPLORER", aws.url());
  sandbox.set_env("VARNELO_POSTHOG_URL", posthog.url());
  // No log level is set here, so the default filter leaves only failure lines on standard error,
  // which the exact comparison below relies on.
  sandbox.set_env("NO_PROXY", "127.0.0.1");
  sandbox.fake_rule("gh", "--project koltworks/1 -q", kTwoIssues);
  // gh exits with 1 only when the row gives an error text, and with 0 otherwise.
  sandbox.fake_rule("gh", "--project koltworks/2 -q", c.gh_project_2, c.gh_project_2_error,
                    c.gh_project_2_error.empty() ? 0 : 1);

  // The earlier run's rows.
  const fs::path data = sandbox.home() / ".local" / "share" / "varnelo";
  fs::create_directories(data);
  const fs::path db_path = data / "progress.db";
  {
    // The database is seeded through the program's own initialization so the schema matches. The
    // inner block ends this connection before the run.
    auto made = varnelo::db::sqlite::sqlite_init_database({"", data.string()});
    ASSERT_TRUE(made.ok());
    // These inserts seed the earlier run's rows: issues 9, aws 8.5|59.5 and 1|1 for each PostHog
    // report, all dated this Monday.
    ASSERT_TRUE(made.value().execute("INSERT INTO issues VALUES (?1, 9)", {monday}).ok());
    ASSERT_TRUE(made.value().execute("INSERT INTO aws VALUES (?1, 8.5, 59.5)", {monday}).ok());
    for (const char* event : {"zev_services", "quenby_app_external", "kolt_app_internal"}) {
      ASSERT_TRUE(made.value().execute("INSERT INTO posthog VALUES (?1, ?2, 1, 1)", {monday, event}).ok());
    }
  }
  if (c.name == "a read-only database") {
    // A write version above 2 in the file header: SQLite opens the file for reading only,
    // whoever runs the test.
    std::fstream header(db_path, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 18 of an SQLite file is the write-version field of its header.
    header.seekp(18);
    header.put('\x03');
  }
  // A second connection stays open through the run. For the locked row, its BEGIN IMMEDIATE takes
  // the write lock, so each of the program's stores fails with "database is locked".
  auto held = sql::Connection::open(db_path.string());
  ASSERT_TRUE(held.ok());
  if (c.database) c.database(held.value());

  auto result = sandbox.varnelo({"progress", "--projects", "1,2", "--posthog-api-key", kPosthogKey,
                                 "--posthog-project-id", "12345"});
  // Closing after the run releases any lock, so `table_rows` can read the file.
  held.value().close();
  EXPECT_EQ(result.status, c.status) << result.describe();
  EXPECT_EQ(result.out, c.out);
  // With the log filter at its default, standard error holds exactly the failure lines.
  std::string expected_err;
  // Each expected line ends in a newline. A row with no lines expects an empty standard error.
  for (const std::string& line : c.err_lines) expected_err += line + "\n";
  EXPECT_EQ(result.err, expected_err);
  // Failed stores or failed sources must leave the seeded rows in place; the other sources must
  // have overwritten theirs.
  EXPECT_EQ(table_rows(db_path), c.rows);
  const fs::path cache = sandbox.home() / ".cache" / "varnelo";
  // A missing cache folder holds no file, so the check is skipped. Otherwise no file name may
  // start with the prefix.
  for (const std::string& prefix : c.no_cache) {
    if (!fs::exists(cache)) continue;
    for (const auto& entry : fs::directory_iterator(cache)) {
      EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u) << entry.path();
    }
  }
}

// Each row's name becomes its test's name through `row_name`.
INSTANTIATE_TEST_SUITE_P(Row, ProgressSourceFailures, ::testing::ValuesIn(source_failures()),
                         [](const auto& row) { return varnelo::test::row_name(row.param.name); });

}  // namespace
