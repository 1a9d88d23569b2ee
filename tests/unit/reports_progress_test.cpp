// The pure pieces of the `progress` command: project splitting, number texts, the cost
// summary and the two upserts on a real (in-memory) SQLite database.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cost_explorer_standin.hpp"
#include "reports/sqlite.hpp"
#include "http_server.hpp"
#include "test_util.hpp"
#include "platform/progress_bars.hpp"
#include "platform/sqlite_db.hpp"
#include "reports/aws_costs.hpp"
#include "reports/progress.hpp"

namespace {

namespace fs = std::filesystem;
namespace progress = varnelo::progress;
using varnelo::test::CostExplorerAccount;
using varnelo::test::HttpServer;
using varnelo::test::LogCapture;
using varnelo::test::RecordedRequest;
using varnelo::test::Reply;
using varnelo::test::ScopedEnv;
namespace sql = varnelo::platform::sqlite_db;
using Projects = std::vector<std::string>;

// The cases pin that every comma cuts, with nothing merged or dropped: an empty or blank value
// still gives one empty project, a trailing comma gives a trailing empty one, duplicates stay, and
// tabs, newlines, no-break and ideographic spaces at a piece's ends are trimmed while a space
// inside a piece ("a b") is kept.
TEST(ProgressSplitProjects, CutsAtEveryCommaAndTrimsUnicodeWhiteSpace) {
  const std::pair<const char*, Projects> cases[] = {
      {"1,2,3", {"1", "2", "3"}},
      {"1, 2 ,3", {"1", "2", "3"}},
      {"1,2,", {"1", "2", ""}},
      {"", {""}},
      {"  ", {""}},
      {",", {"", ""}},
      {"12", {"12"}},
      {"\t7\n,\u00a08\u3000", {"7", "8"}},
      {"a b, c", {"a b", "c"}},
      {"1,1", {"1", "1"}},
  };
  for (const auto& [value, expected] : cases) {
    // Streaming the input into the failure message names the case that failed, since the loop has
    // no other per-case trace.
    EXPECT_EQ(progress::progress_split_projects(value), expected) << value;
  }
}

// A text must be the shortest digits that read back as the same double and must never use an
// exponent, so 1e22 is written out with all 22 zeros and 1e-7 as a plain decimal; 0.1 + 0.2 keeps
// 17 significant digits because the double it gives is not the one 0.3 reads as.
TEST(ProgressNumberText, ShortestRoundTripWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {15.25, "15.25"},
      {100.0, "100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {30.5, "30.5"},
      {0.0, "0"},
      {-2.75, "-2.75"},
      {1e22, "10000000000000000000000"},
      {1e-7, "0.0000001"},
      {431.025, "431.025"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(progress::progress_number_text(value), text);
  // Every text reads back as the very same double.
  for (double value : {1.0 / 3.0, 2.0 / 3.0 * 1e10, std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::min()}) {
    std::string text = progress::progress_number_text(value);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // Exact equality on doubles is intended here: a round trip must give back the same bits, not a
    // close value.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

// 10.0 + 20.5 = 30.5 over 2 days gives an average of 15.25; all three are exact in binary, so
// EXPECT_EQ can compare them without a tolerance. With no days, the average is 0, not the NaN of
// dividing zero by zero.
TEST(ProgressSummarizeCosts, TotalDaysAndAverage) {
  auto two = progress::progress_summarize_costs({{"2025-01-06", 10.0}, {"2025-01-07", 20.5}});
  EXPECT_EQ(two.total, 30.5);
  EXPECT_EQ(two.days, 2u);
  EXPECT_EQ(two.average, 15.25);

  auto none = progress::progress_summarize_costs({});
  EXPECT_EQ(none.days, 0u);
  EXPECT_EQ(none.total, 0.0);
  EXPECT_EQ(none.average, 0.0);
}

// Each test gets a fresh in-memory database with the issues and aws tables made by the program's
// own create statements, so every test starts empty and none sees another's rows.
class ProgressStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* statement : {varnelo::db::sqlite::kCreateIssuesTable, varnelo::db::sqlite::kCreateAwsTable}) {
      ASSERT_TRUE(db_.exec(statement).ok());
    }
  }

  // Each column of every row as "value:type", rows in date order.
  std::vector<std::string> rows(const std::string& select) {
    std::vector<std::string> out;
    auto statement = db_.prepare(select);
    EXPECT_TRUE(statement.ok()) << statement.error().message;
    // Steps until step() reports no further row (a false value) or fails; a failed step is
    // recorded and also ends the loop, so a broken query cannot loop forever.
    while (true) {
      auto step = statement.value().step();
      EXPECT_TRUE(step.ok());
      if (!step.ok() || !step.value()) break;
      // Only the first column is read, which is why the queries join their fields into one text
      // with ||.
      out.push_back(statement.value().column_text(0).value());
    }
    return out;
  }

  // A ":memory:" database is private to its connection and gone with it; .value() takes for
  // granted that opening succeeds.
  sql::Connection db_ = std::move(sql::Connection::open(":memory:").value());
};

// Count 7 and then 9 for the same Monday, with the costs written twice, must leave one issues row
// per date and one aws row holding the latest figures; typeof proves count is stored as an integer
// and both costs as reals.
TEST_F(ProgressStore, UpsertsReplaceTheMondaysRowWithTypedValues) {
  ASSERT_TRUE(progress::progress_store_issue_count(db_, "2025-01-13", 7).ok());
  ASSERT_TRUE(progress::progress_store_aws_costs(db_, "2025-01-13", 15.25, 30.5).ok());
  ASSERT_TRUE(progress::progress_store_issue_count(db_, "2025-01-06", 0).ok());
  // A second run in the same week replaces the figures.
  ASSERT_TRUE(progress::progress_store_issue_count(db_, "2025-01-13", 9).ok());
  // The total is passed as the int 100 and still comes back as the real 100.0, and 0.1 + 0.2 reads
  // back bit for bit, so the value is not rounded between the upsert and the column.
  ASSERT_TRUE(progress::progress_store_aws_costs(db_, "2025-01-13", 0.1 + 0.2, 100).ok());

  // The zero count for 2025-01-06 still gets a row, so a count of 0 is stored rather than skipped.
  EXPECT_EQ(rows("SELECT date || '|' || count || ':' || typeof(count) FROM issues ORDER BY date"),
            (std::vector<std::string>{"2025-01-06|0:integer", "2025-01-13|9:integer"}));
  EXPECT_EQ(rows("SELECT date || '|' || typeof(avg_cost) || '|' || typeof(total_cost) FROM aws"),
            (std::vector<std::string>{"2025-01-13|real|real"}));
  auto read = db_.prepare("SELECT avg_cost, total_cost FROM aws");
  // step().value() is true when a row was read; the one aws row is then compared as doubles.
  ASSERT_TRUE(read.value().step().value());
  EXPECT_EQ(read.value().column_double(0).value(), 0.1 + 0.2);
  EXPECT_EQ(read.value().column_double(1).value(), 100.0);
}

// Infinite costs and a NaN total must both be refused with a "not finite" message before anything
// is written.
TEST_F(ProgressStore, FailuresAreSqliteErrorsAndNonFiniteCostsAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [average, total] : {std::pair{inf, inf}, std::pair{1.0, std::nan("")}}) {
    auto refused = progress::progress_store_aws_costs(db_, "2025-01-13", average, total);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("not finite"), std::string::npos) << refused.error().message;
  }
  // Neither refused call left a row.
  EXPECT_TRUE(rows("SELECT date FROM aws").empty());

  // With the table dropped the upsert fails inside SQLite, and the error message must be SQLite's
  // own text, unchanged.
  ASSERT_TRUE(db_.exec("DROP TABLE issues").ok());
  auto missing = progress::progress_store_issue_count(db_, "2025-01-13", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "no such table: issues");
}

// ---- Bar 2's step against a Cost Explorer stand-in, with a real database ----

constexpr const char* kSecret = "SECRETKEY-pr0gress";
// The secret and the token carry distinctive prefixes that TearDown searches the captured records
// for, so any record that prints either one fails the test.
constexpr const char* kToken = "SESSIONTOKEN-pr0gress";

class ProgressAwsStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so after the call pattern holds the name of the
    // directory it created.
    char pattern[] = "/tmp/varnelo-progress-aws-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    env_.set("HOME", dir_);
    // Cache files land in dir_/cache/varnelo (see cache_path), never in the cache folder of the
    // user running the tests.
    env_.set("XDG_CACHE_HOME", dir_ + "/cache");
    env_.set("AWS_ACCESS_KEY_ID", "AKIDPROGRESS");
    env_.set("AWS_SECRET_ACCESS_KEY", kSecret);
    env_.set("AWS_SESSION_TOKEN", kToken);
    env_.set("AWS_ENDPOINT_URL_COST_EXPLORER", server_.url());
    env_.set("NO_PROXY", "127.0.0.1");
    // Unsetting these keeps the machine's profile, config or credentials files and its general
    // endpoint from choosing other credentials or another address than the ones set above.
    for (const char* name : {"AWS_PROFILE", "AWS_ENDPOINT_URL", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
      env_.unset(name);
    }
    for (const char* statement : {varnelo::db::sqlite::kCreateIssuesTable, varnelo::db::sqlite::kCreateAwsTable}) {
      ASSERT_TRUE(db_.exec(statement).ok());
    }
  }
  void TearDown() override {
    // Checks the records of the last run only, because run() clears logs_ first.
    EXPECT_EQ(logs_.text().find("SECRETKEY"), std::string::npos) << logs_.text();
    EXPECT_EQ(logs_.text().find("SESSIONTOKEN"), std::string::npos) << logs_.text();
    fs::remove_all(dir_);
  }
  // Writes a ready answer under the file name the aws_costs layer derives from the period, the
  // endpoint and the key id, so a run for the same period reads it and sends the server nothing.
  void cache(const std::string& start, const std::string& end, const std::string& text) {
    fs::create_directories(dir_ + "/cache/varnelo");
    std::ofstream(cache_path(start, end)) << text;
  }
  std::string cache_path(const std::string& start = "2025-01-06", const std::string& end = "2025-01-13") const {
    return dir_ + "/cache/varnelo/" +
           varnelo::aws_costs::aws_costs_cache_file_name(start, end, server_.url(), "AKIDPROGRESS");
  }
  // The stand-in's answer passed through `change`; with `empty_period`, a 200 answer without
  // days even where the service would refuse the period.
  void answer_changed(std::function<void(nlohmann::json&)> change, bool empty_period = false) {
    server_.set_handler([this, change, empty_period](const RecordedRequest& r) {
      Reply reply = empty_period ? Reply(200, {}, R"({"ResultsByTime":[]})")
                                 : varnelo::test::cost_explorer_reply(r, account_);
      nlohmann::json body = nlohmann::json::parse(reply.body);
      change(body);
      reply.body = body.dump();
      return reply;
    });
  }
  void answer_from_the_stand_in() {
    server_.set_handler([this](const RecordedRequest& r) { return varnelo::test::cost_explorer_reply(r, account_); });
  }

  // Runs the step for the report date 2025-01-13 and gives the records of varnelo::progress
  // (one "level text" a line) and the bar's last message; the step's error goes to error_.
  std::pair<std::string, std::string> run(const std::string& start = "2025-01-06",
                                          const std::string& end = "2025-01-13") {
    // Clearing first makes both the records returned and TearDown's check concern this run alone.
    logs_.clear();
    // A hidden bar draws nothing; only its last message is read back, to show which stage the step
    // reached.
    varnelo::platform::progress_bars::Bar bar(5, varnelo::platform::progress_bars::Target::hidden());
    bar.set_message("Getting costs from AWS");
    // The report date 2025-01-13 is the key of the stored row, independent of the fetched period.
    const auto outcome = progress::progress_record_aws_costs(db_, "2025-01-13", start, end, bar, {});
    // The outcome converts to bool; error_ is empty on success.
    error_ = outcome ? "" : outcome.error().message;
    std::string records;
    std::istringstream lines(logs_.text());
    // Each line is "level text" per the "%l %v" pattern; only info records are kept.
    for (std::string line; std::getline(lines, line);) {
      // The step's own records; the fetch's "Fetching ..." and the layers' records are not its.
      bool own = line.rfind("info ", 0) == 0 && line.find("Fetching AWS cost data") == std::string::npos &&
                 line.find("Using cached AWS cost data") == std::string::npos &&
                 line.find("GetCostAndUsage request") == std::string::npos &&
                 line.find("AWS credentials from") == std::string::npos;
      // substr(5) drops the five characters of "info ".
      if (own) records += line.substr(5) + "\n";
    }
    return {records, bar.message()};
  }

  // SQLite writes the reals 15.25 and 30.5 as "15.25" and "30.5" when concatenated, which the
  // expected row texts rely on.
  std::vector<std::string> aws_rows() {
    std::vector<std::string> out;
    auto statement = db_.prepare("SELECT date || '|' || avg_cost || '|' || total_cost FROM aws ORDER BY date");
    while (statement.value().step().value()) out.push_back(statement.value().column_text(0).value());
    return out;
  }

  // The failure line of the last run's step, which is also printed; empty when it was done.
  std::string error_;
  std::string dir_;
  ScopedEnv env_;
  CostExplorerAccount account_{"AKIDPROGRESS", kSecret, kToken, {"1.5", "0.25"}};
  // The handler captures this and reads account_ at request time, so changes a case makes to
  // account_ apply to the next request.
  HttpServer server_{[this](const RecordedRequest& r) { return varnelo::test::cost_explorer_reply(r, account_); }};
  // Where a redirect points: it must never be asked anything.
  HttpServer elsewhere_{[this](const RecordedRequest& r) { return varnelo::test::cost_explorer_reply(r, account_); }};
  // What the step and the layers below it log, one "level text" record a line.
  LogCapture logs_{{"varnelo::progress", "varnelo::aws_costs", "varnelo::platform::aws", "varnelo::platform::http"},
                   "%l %v"};
  sql::Connection db_ = std::move(sql::Connection::open(":memory:").value());
};

// The cache holds two days, 10 and 20.5, so the step stores an average of 15.25 and a total of
// 30.5 under the report date, asking the server nothing; the second run has no cache for the
// default week and asks once, storing 7 × 1.75 = 12.25.
TEST_F(ProgressAwsStep, StoresTheAverageAndTotalOfTheDays) {
  cache("2025-01-06", "2025-01-08",
        R"({"results_by_time":[)"
        R"({"groups":[{"keys":["Tessel team spend$00_lumeni","EC2"],"metrics":{"UnblendedCost":{"amount":"10","unit":"USD"}}}],)"
        R"("time_period":{"end":"2025-01-07","start":"2025-01-06"}},)"
        R"({"groups":[{"keys":["Tessel team spend$00_lumeni","EC2"],"metrics":{"UnblendedCost":{"amount":"20.5","unit":"USD"}}}],)"
        R"("time_period":{"end":"2025-01-08","start":"2025-01-07"}}]})");
  auto [records, message] = run("2025-01-06", "2025-01-08");
  EXPECT_EQ(records,
            "AWS cost data retrieved successfully\n"
            "Grouped AWS costs by date:\n"
            "  2025-01-06: $10.00\n"
            "  2025-01-07: $20.50\n"
            "Average daily cost: $15.25\n"
            "Total cost for period: $30.50\n"
            "Number of days: 2\n"
            "Saved AWS costs to database: avg=$15.25, total=$30.50 on 2025-01-13\n");
  EXPECT_EQ(message, "Storing costs to database");
  EXPECT_EQ(error_, "");
  EXPECT_EQ(aws_rows(), (std::vector<std::string>{"2025-01-13|15.25|30.5"}));
  EXPECT_EQ(server_.request_count(), 0u) << "answered from the cache";

  // The stand-in's week: seven days of 1.5 + 0.25; the other category's 1000 is not counted.
  auto [fetched, last] = run();
  // find is used because the fetched records also list seven daily lines before these.
  EXPECT_NE(fetched.find("Number of days: 7\nSaved AWS costs to database: avg=$1.75, total=$12.25 on 2025-01-13\n"),
            std::string::npos)
      << fetched;
  EXPECT_EQ(aws_rows(), (std::vector<std::string>{"2025-01-13|1.75|12.25"}));
  EXPECT_EQ(server_.request_count(), 1u);
}

// Each case changes one thing, runs the step and expects its records, the bar's last message, an
// error that matches the last record, no aws row, no request to elsewhere_, and no cache file when
// it failed while fetching.
TEST_F(ProgressAwsStep, FailuresAreLoggedAndWriteNoRow) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string start = "2025-01-06";
    std::string end = "2025-01-13";
    std::string records;
    std::string message;
  };
  const std::string invalid_signature =
      "Failed to get AWS costs: InvalidSignatureException: The request signature we calculated does not match the "
      "signature you provided. Check your AWS Secret Access Key and signing method.\n";
  std::vector<Case> cases = {
      {"wrong secret", [&] { env_.set("AWS_SECRET_ACCESS_KEY", "SECRETKEY-wrong"); }, "2025-01-06", "2025-01-13",
       invalid_signature, "Getting costs from AWS"},
      {"empty period", [] {}, "2025-01-13", "2025-01-13",
       "Failed to get AWS costs: ValidationException: Start date (and hour) should be before end date (and hour)\n",
       "Getting costs from AWS"},
      // An answer that is not the whole week is refused before it is cached.
      {"no results", [&] { account_.no_results = true; }, "2025-01-06", "2025-01-13",
       "Failed to get AWS costs: the answer holds no day of the period 2025-01-06 to 2025-01-13\n",
       "Getting costs from AWS"},
      {"three of the seven days",
       [&] {
         // Keeps 2025-01-06 to 2025-01-08, so 4 of the 7 days are missing and the first of them is
         // 2025-01-09.
         answer_changed([](nlohmann::json& body) {
           auto& days = body["ResultsByTime"];
           days.erase(days.begin() + 3, days.end());
         });
       },
       "2025-01-06", "2025-01-13",
       "Failed to get AWS costs: the answer misses 4 of the 7 days of the period 2025-01-06 to 2025-01-13, the "
       "first \"2025-01-09\"\n",
       "Getting costs from AWS"},
      {"a day twice",
       [&] {
         answer_changed([](nlohmann::json& body) {
           // The seventh entry (index 6) now starts on 2025-01-11, so that day appears twice, and
           // the duplicate is what the step reports.
           body["ResultsByTime"][6]["TimePeriod"] = {{"Start", "2025-01-11"}, {"End", "2025-01-13"}};
         });
       },
       "2025-01-06", "2025-01-13",
       "Failed to get AWS costs: the day \"2025-01-11\" is in the answer more than once\n", "Getting costs from AWS"},
      {"two currencies",
       [&] {
         answer_changed([](nlohmann::json& body) {
           // The third day's second group changes currency, so the answer mixes USD and JPY.
           body["ResultsByTime"][2]["Groups"][1]["Metrics"]["UnblendedCost"]["Unit"] = "JPY";
         });
       },
       "2025-01-06", "2025-01-13",
       "Failed to get AWS costs: the costs are in more than one currency: \"USD\" and \"JPY\"\n",
       "Getting costs from AWS"},
      {"an empty period the service answers", [&] { answer_changed([](nlohmann::json&) {}, true); }, "2025-01-13",
       "2025-01-13", "Failed to get AWS costs: the period 2025-01-13 to 2025-01-13 holds no day\n",
       "Getting costs from AWS"},
      // Refused before it is cached, so the next run asks again.
      {"amounts that are not numbers", [&] { account_.amounts = {"1.5", "N/A"}; }, "2025-01-06", "2025-01-08",
       "Failed to get AWS costs: the amount \"N/A\" of \"2025-01-06\" is not a number (and 1 more)\n",
       "Getting costs from AWS"},
      {"cached amount that is a JSON number",
       [&] {
         // Cached answers use snake_case keys; this one is read without error, so the failure
         // comes while grouping, with the bar at "Processing costs".
         cache("2025-01-06", "2025-01-13",
               R"({"results_by_time":[{"groups":[{"keys":["k"],"metrics":{"UnblendedCost":{"amount":2.5}}}],)"
               R"("time_period":{"start":"2025-01-06"}}]})");
       },
       "2025-01-06", "2025-01-13",
       "AWS cost data retrieved successfully\n"
       "Failed to group AWS cost values: the amount 2.5 of \"2025-01-06\" is not a number\n",
       "Processing costs"},
      {"cached cost without an amount",
       [&] {
         // The cost has only BlendedCost, so no UnblendedCost amount is found.
         cache("2025-01-06", "2025-01-13",
               R"({"results_by_time":[{"groups":[{"keys":["k"],"metrics":{"BlendedCost":{"amount":"1"}}}],)"
               R"("time_period":{"start":"2025-01-06"}}]})");
       },
       "2025-01-06", "2025-01-13",
       "AWS cost data retrieved successfully\nFailed to group AWS cost values: a cost of \"2025-01-06\" has no "
       "amount\n",
       "Processing costs"},
      {"cached day outside the period",
       [&] {
         // The second day starts on the period's end date, which counts as outside the period.
         cache("2025-01-06", "2025-01-13",
               R"({"results_by_time":[{"groups":[],"time_period":{"start":"2025-01-06"}},)"
               R"({"groups":[],"time_period":{"start":"2025-01-13"}}]})");
       },
       "2025-01-06", "2025-01-13",
       "AWS cost data retrieved successfully\nFailed to group AWS cost values: the day \"2025-01-13\" is outside "
       "the period 2025-01-06 to 2025-01-13\n",
       "Processing costs"},
      {"redirect to another address",
       [&] {
         // A 307 to the second server must end the fetch and never be followed; elsewhere_
         // counting no request checks that.
         server_.set_handler([&](const RecordedRequest&) {
           return Reply(307, {{"Location", elsewhere_.url() + "/steal"}}, "");
         });
       },
       "2025-01-06", "2025-01-13",
       "Failed to get AWS costs: the endpoint answered with a redirect to " + elsewhere_.url() + "/steal\n",
       "Getting costs from AWS"},
      {"cached text that is not JSON", [&] { cache("2025-01-06", "2025-01-13", "<html>"); }, "2025-01-06",
       "2025-01-13",
       "AWS cost data retrieved successfully\nFailed to group AWS cost values: expected value at line 1 column 1\n",
       "Processing costs"},
  };
  // Each case runs against defaults restored at the end of the one before.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto [records, message] = run(c.start, c.end);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(message, c.message);
    // The step's error is the line it printed, with the reason of its last record.
    ASSERT_EQ(error_.rfind("AWS costs: ", 0), 0u) << error_;
    EXPECT_TRUE(records.ends_with(": " + error_.substr(11) + "\n")) << error_;
    EXPECT_TRUE(aws_rows().empty());
    EXPECT_EQ(elsewhere_.request_count(), 0u);
    // Only cases that failed while fetching are checked, since the cached cases wrote their file
    // themselves.
    if (c.message == "Getting costs from AWS") {
      EXPECT_FALSE(fs::exists(cache_path(c.start, c.end)));
    }
    // Back to the stand-in's defaults.
    answer_from_the_stand_in();
    env_.set("AWS_SECRET_ACCESS_KEY", kSecret);
    account_ = CostExplorerAccount{"AKIDPROGRESS", kSecret, kToken, {"1.5", "0.25"}};
    // Cached files from one case must not answer the next.
    fs::remove_all(dir_ + "/cache");
  }

  // A failing upsert is logged with SQLite's error.
  ASSERT_TRUE(db_.exec("DROP TABLE aws").ok());
  // The two cached days are grouped and summarized; only the upsert fails.
  auto [failed, stored_message] = run("2025-01-06", "2025-01-08");
  EXPECT_NE(failed.find("Number of days: 2\nFailed to save AWS cost to database: no such table: aws\n"),
            std::string::npos)
      << failed;
  EXPECT_EQ(failed.find("Saved AWS costs"), std::string::npos);
  EXPECT_EQ(stored_message, "Storing costs to database");
  // A storing failure gets its own wording, with SQLite's message after it.
  EXPECT_EQ(error_, "AWS costs: could not be stored: no such table: aws");

  // No credentials at all: nothing is sent.
  server_.clear_requests();
  env_.unset("AWS_ACCESS_KEY_ID");
  env_.unset("AWS_SECRET_ACCESS_KEY");
  env_.unset("AWS_SESSION_TOKEN");
  auto [records, message] = run();
  // Only the prefix is pinned, since the rest of the message depends on where credentials were
  // sought.
  EXPECT_EQ(records.rfind("Failed to get AWS costs: no AWS credentials found: ", 0), 0u) << records;
  EXPECT_EQ(error_.rfind("AWS costs: no AWS credentials found: ", 0), 0u) << error_;
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(cache_path()));
}

}  // namespace
