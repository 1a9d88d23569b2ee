// PostHog reports: the count parser, the query bodies and their settings, the stored rows.

#include "reports/posthog.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "reports/sqlite.hpp"
#include "platform/json_reader.hpp"
#include "state/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = varnelo::platform::json;
namespace sql = varnelo::platform::sqlite_db;
using namespace varnelo::posthog;

// The counts of a reply text, or "error: <message>".
std::string parse_text(const std::string& text) {
  // Parses with the platform JSON reader. Text that is not JSON fails the expectation and returns
  // "not JSON", so that case's comparison fails with a readable value. A good result prints as
  // "unique total"; the counts 12 and 340 become "12 340".
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  if (!value.ok()) return "not JSON";
  ReportResult counts = posthog_parse_user_counts(value.value());
  if (!counts) return "error: " + counts.error().message;
  return std::to_string(counts->unique_users) + " " + std::to_string(counts->total_users);
}

// Each case is a reply body and its expected text. The third case shows a count may reach the
// largest unsigned 64-bit value, 18446744073709551615. The last case shows several things. A
// "columns" key is ignored. The header match is case-sensitive, so "Unique_users" is skipped. A
// row whose first cell is a number is skipped. Cells after the count are tolerated.
TEST(PosthogParseUserCounts, ReadsTheTwoHeaderRows) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"results":[["unique_users",12],["total_users",340]]})", "12 340"},
      // A later row replaces an earlier one.
      {R"({"results":[["total_users",340],["unique_users",12],["unique_users",5]]})", "5 340"},
      {R"({"results":[["unique_users",18446744073709551615],["total_users",0]]})", "18446744073709551615 0"},
      // Rows of another header, or whose first cell is not a text, are skipped.
      {R"({"columns":["header","total"],"results":[["Unique_users",1],[1,"x"],["unique_users",2,"extra"],)"
       R"(["total_users",3]]})",
       "2 3"},
  };
  // Streaming the reply names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.reply), c.expected) << c.reply;
}

// The messages show each bad count as the JSON reader prints it back. 1e2 appears as 100.0, and
// 2^64, beyond the unsigned 64-bit range, appears as a real number. The first case fails even
// though an earlier unique_users row was valid, so every matching row is checked, not only the
// last one kept. An "error" key is reported even when the rows are valid. An empty inner list
// counts as "not a list of cells". An empty "results" list and a reply missing unique_users give
// the same message.
TEST(PosthogParseUserCounts, AReplyOfAnotherShapeIsAnError) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  const Case cases[] = {
      // Only a non-negative whole number without fraction or exponent is a count.
      {R"({"results":[["unique_users",5],["unique_users",12.5]]})",
       "error: the unique_users count 12.5 is not a whole number"},
      {R"({"results":[["unique_users",12],["total_users",-3]]})",
       "error: the total_users count -3 is not a whole number"},
      {R"({"results":[["unique_users","12"],["total_users",1]]})",
       "error: the unique_users count \"12\" is not a whole number"},
      {R"({"results":[["unique_users",1e2],["total_users",1]]})",
       "error: the unique_users count 100.0 is not a whole number"},
      {R"({"results":[["unique_users",1],["total_users",18446744073709551616]]})",
       "error: the total_users count 1.8446744073709552e+19 is not a whole number"},
      {R"({"results":[["total_users",8],["total_users"]]})", "error: the total_users row has no count"},
      {R"({"results":null})", "error: the reply has no \"results\" list"},
      {R"({"detail":"Invalid personal API key.","type":"authentication_error"})",
       "error: the reply has no \"results\" list"},
      {R"({"results":{"unique_users":3}})", "error: the reply has no \"results\" list"},
      {R"({"results":[{"unique_users":3}]})", "error: a row of \"results\" is not a list of cells"},
      {R"({"results":[[],["unique_users",1],["total_users",1]]})", "error: a row of \"results\" is not a list of cells"},
      {R"({"error":"Query timed out","results":[["unique_users",1],["total_users",1]]})",
       "error: the reply holds an error: Query timed out"},
      {R"({"results":[["total_users",3]]})", "error: the reply has no unique_users row"},
      {R"({"results":[]})", "error: the reply has no unique_users row"},
      {R"([["unique_users",3]])", "error: the reply is not a JSON object"},
      {R"("results")", "error: the reply is not a JSON object"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_text(c.reply), c.expected) << c.reply;
}

// The debug form is multi-line, indents each field by four spaces and puts a comma after every
// field, including the last.
TEST(PosthogParseUserCounts, DebugFormatIsMultiLine) {
  EXPECT_EQ(posthog_result_debug_format({12, 340}),
            "PostHogResult {\n    unique_users: 12,\n    total_users: 340,\n}");
}

// POSTHOG_REPORT_NAMES fixes the order of the three reports. posthog_find_report matches names
// exactly and case-sensitively, so "Zev_services" finds nothing. Each spec pairs a cache file name
// with one of the three query templates. The zev cache file alone carries a "_totals" suffix.
TEST(PosthogReports, TableHasARowForEveryNameInOrder) {
  ASSERT_EQ(POSTHOG_REPORT_NAMES.size(), 3u);
  EXPECT_EQ(POSTHOG_REPORT_NAMES[0], "zev_services");
  EXPECT_EQ(POSTHOG_REPORT_NAMES[1], "quenby_app_external");
  EXPECT_EQ(POSTHOG_REPORT_NAMES[2], "kolt_app_internal");
  const PostHogReportSpec* zev = posthog_find_report("zev_services");
  const PostHogReportSpec* kolt = posthog_find_report("kolt_app_internal");
  const PostHogReportSpec* quenby = posthog_find_report("quenby_app_external");
  ASSERT_TRUE(zev && kolt && quenby);
  EXPECT_EQ(zev->cache_file, "posthog_zev_services_totals.json");
  EXPECT_EQ(zev->query_template, kServiceQueryTemplate);
  EXPECT_EQ(kolt->cache_file, "posthog_kolt_app_internal.json");
  EXPECT_EQ(kolt->query_template, kStaffQueryTemplate);
  EXPECT_EQ(quenby->cache_file, "posthog_quenby_app_external.json");
  EXPECT_EQ(quenby->query_template, kExternalQueryTemplate);
  EXPECT_EQ(posthog_find_report("Zev_services"), nullptr);
}

// Fields in declaration order: service host, web app host, staff email pattern, then the two
// excluded emails. The per-template checks below rely on this order. kPeriod holds the start and
// end of the week.
const QueryValues kValues{"svc.example.test", "app.example.test", "@example[.]test$", "qa@example.test",
                          "demo@example.test"};
const QueryPeriod kPeriod{"2025-01-06 00:00:00", "2025-01-13 00:00:00"};

// Every template must fill into a JSON body that starts with the fixed HogQLQuery prefix and
// parses. A query with no '{' left means every placeholder was replaced. Both period bounds must
// appear inside toDateTime. The two excluded emails must appear in one tuple. A total_users select
// must be joined by UNION ALL. After the loop come checks tied to one template each. The service
// template matches URLs under the https service host. The staff template treats a missing email as
// no match (ifNull 0). The external template treats a missing email as a match (ifNull 1) and puts
// the web app host inside a LIKE pattern.
TEST(PosthogFillQuery, EveryTemplateBecomesAHogQlQueryBody) {
  for (std::string_view query_template : {kServiceQueryTemplate, kStaffQueryTemplate, kExternalQueryTemplate}) {
    const std::string body = posthog_fill_query(query_template, kPeriod, kValues);
    // rfind(prefix, 0) == 0 is the usual starts-with test.
    EXPECT_EQ(body.rfind(R"({"query":{"kind":"HogQLQuery","query": "SELECT 'unique_users' AS header,)", 0), 0u);
    auto value = json::parse(body);
    ASSERT_TRUE(value.ok()) << value.error().message << "\n" << body;
    EXPECT_EQ(value.value()["query"]["kind"], "HogQLQuery");
    const std::string query = value.value()["query"]["query"];
    EXPECT_EQ(query.find('{'), std::string::npos) << query;
    EXPECT_NE(query.find("toDateTime('2025-01-06 00:00:00')"), std::string::npos);
    EXPECT_NE(query.find("toDateTime('2025-01-13 00:00:00')"), std::string::npos);
    EXPECT_NE(query.find("tuple('qa@example.test', 'demo@example.test')"), std::string::npos);
    EXPECT_NE(query.find(" UNION ALL SELECT 'total_users' AS header,"), std::string::npos);
  }
  EXPECT_NE(posthog_fill_query(kServiceQueryTemplate, kPeriod, kValues).find("'%https://svc.example.test/%'"),
            std::string::npos);
  EXPECT_NE(posthog_fill_query(kStaffQueryTemplate, kPeriod, kValues)
                .find("ifNull(match(person.properties.email, '@example[.]test$'), 0)"),
            std::string::npos);
  const std::string external = posthog_fill_query(kExternalQueryTemplate, kPeriod, kValues);
  EXPECT_NE(external.find("ifNull(not(match(toString(person.properties.email), '@example[.]test$')), 1)"),
            std::string::npos);
  EXPECT_NE(external.find("'%app.example.test%'"), std::string::npos);
  EXPECT_NE(external.find("'unique_users' AS header,count(DISTINCT"), std::string::npos);
}

// Filling takes a single pass over the template. A value that itself reads "{to}" is inserted
// literally and not expanded. The template's own "{to}" becomes the period end. An unknown name
// and a lone trailing "{" stay as they stand.
TEST(PosthogFillQuery, InsertedValuesAreNotFilledAgain) {
  QueryValues values = kValues;
  values.service_host = "{to}";
  EXPECT_EQ(posthog_fill_query("a {service_host} {to} {unknown} {", kPeriod, values),
            "a {to} 2025-01-13 00:00:00 {unknown} {");
}

// Default Settings must yield values that pass the check. Then each of the five fields in turn
// gets each of four bad values: a double quote, one backslash, a single quote used to break out of
// the literal, and a newline (a control character). The error must name the environment variable
// tied to that field.
TEST(PosthogQueryValues, DefaultsAreUsableAndQuotesAreRefusedByName) {
  EXPECT_TRUE(posthog_check_query_values(posthog_query_values_from_settings(varnelo::settings::Settings{})).ok());
  EXPECT_TRUE(posthog_check_query_values(kValues).ok());
  struct Case {
    // A pointer to member lets one loop set each field of a copy of kValues in turn.
    std::string QueryValues::*field;
    const char* variable;
  };
  const Case cases[] = {
      {&QueryValues::service_host, "VARNELO_POSTHOG_SERVICE_HOST"},
      {&QueryValues::web_app_host, "VARNELO_POSTHOG_WEB_APP_HOST"},
      {&QueryValues::staff_email_pattern, "VARNELO_POSTHOG_STAFF_EMAIL_PATTERN"},
      {&QueryValues::excluded_email_1, "VARNELO_POSTHOG_EXCLUDED_EMAIL_1"},
      {&QueryValues::excluded_email_2, "VARNELO_POSTHOG_EXCLUDED_EMAIL_2"},
  };
  for (const Case& c : cases) {
    for (const char* bad : {"a\"b", "a\\.b", "x') OR 1=1 --", "a\nb"}) {
      QueryValues values = kValues;
      values.*c.field = bad;
      auto checked = posthog_check_query_values(values);
      ASSERT_FALSE(checked.ok()) << c.variable << " " << bad;
      EXPECT_EQ(checked.error().message, std::string(c.variable) +
                              " must not hold a double quote, a backslash, a single quote or a control character: "
                              "the PostHog queries insert it as it stands");
    }
  }
}

// Each Settings field is copied unchanged into the QueryValues field of the same role.
TEST(PosthogQueryValues, ValuesComeFromTheSettings) {
  varnelo::settings::Settings settings;
  settings.posthog_service_host = "service.example.test";
  settings.posthog_web_app_host = "web.example.test";
  settings.posthog_staff_email_pattern = "@example[.]test$";
  settings.posthog_excluded_email_1 = "one@example.test";
  settings.posthog_excluded_email_2 = "two@example.test";
  const QueryValues values = posthog_query_values_from_settings(settings);
  EXPECT_EQ(values.service_host, "service.example.test");
  EXPECT_EQ(values.web_app_host, "web.example.test");
  EXPECT_EQ(values.staff_email_pattern, "@example[.]test$");
  EXPECT_EQ(values.excluded_email_1, "one@example.test");
  EXPECT_EQ(values.excluded_email_2, "two@example.test");
}

// Each test gets a fresh folder under /tmp, which TearDown removes with everything in it. mkdtemp
// overwrites the XXXXXX in the pattern, so pattern then holds the created path.
class PosthogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/posthog-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  sql::Connection open() {
    // Creates or opens the database in a "data" folder under the test root. The first field is
    // left empty.
    auto opened = varnelo::db::sqlite::sqlite_init_database({"", (root_ / "data").string()});
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    return std::move(opened.value());
  }

  // date|event|unique|total of every row, ordered.
  static std::string rows(sql::Connection& db) {
    auto statement = db.prepare(
        "SELECT date, event, typeof(unique_users), unique_users, total_users FROM posthog ORDER BY date, event");
    EXPECT_TRUE(statement.ok());
    std::string out;
    // step() yields true while a row is ready and false after the last one.
    while (statement.value().step().value()) {
      auto& s = statement.value();
      out += s.column_text(0).value() + "|" + s.column_text(1).value() + "|" + s.column_text(2).value() + "|" +
             std::to_string(s.column_int(3).value()) + "|" + std::to_string(s.column_int(4).value()) + "\n";
    }
    return out;
  }

  fs::path root_;
};

// The row key is (date, event). The fourth store hits the same week and report as the second, so
// it replaces 12/340 with 0/2147483647. The other report on that date and the earlier week keep
// their rows. Each call reports one changed row.
TEST_F(PosthogStore, UpsertReplacesTheWeeksRowOfAReportOnly) {
  sql::Connection db = open();
  ASSERT_EQ(posthog_store_counts(db, "2025-01-06", "zev_services", {1, 2}).value(), 1);
  ASSERT_EQ(posthog_store_counts(db, "2025-01-13", "zev_services", {12, 340}).value(), 1);
  ASSERT_EQ(posthog_store_counts(db, "2025-01-13", "kolt_app_internal", {3, 4}).value(), 1);
  ASSERT_EQ(posthog_store_counts(db, "2025-01-13", "zev_services", {0, 2147483647}).value(), 1);
  EXPECT_EQ(rows(db),
            "2025-01-06|zev_services|integer|1|2\n"
            "2025-01-13|kolt_app_internal|integer|3|4\n"
            "2025-01-13|zev_services|integer|0|2147483647\n");
}

// A posthog table made beforehand without UNIQUE(date, event) is kept by the database setup. The
// store's ON CONFLICT clause then has no constraint to match. SQLite's message comes back
// unchanged and no row is written.
TEST_F(PosthogStore, TableWithoutUniqueConstraintFailsAndWritesNothing) {
  fs::create_directories(root_ / "data");
  {
    // The inner scope closes this raw connection before open() opens the same file again.
    auto made = sql::Connection::open((root_ / "data" / "progress.db").string());
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(made.value()
                    .exec("CREATE TABLE posthog (date DATE NOT NULL, event TEXT NOT NULL, unique_users INTEGER, "
                          "total_users INTEGER)")
                    .ok());
  }
  sql::Connection db = open();
  auto stored = posthog_store_counts(db, "2025-01-13", "zev_services", {12, 340});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message, "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint");
  EXPECT_EQ(rows(db), "");
}

}  // namespace
