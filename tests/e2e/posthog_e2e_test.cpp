// The PostHog step of `progress`, run by a test driver against a loopback server standing in
// for PostHog: the exact requests, the stored rows, the 15-minute cache and the error lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reports/posthog.hpp"
#include "reports/sqlite.hpp"
#include "http_server.hpp"
#include "platform/sqlite_db.hpp"
#include "sandbox.hpp"
#include "sigv4_verify.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;
using varnelo::test::CommandResult;
using varnelo::test::HttpServer;
using varnelo::test::RecordedRequest;
using varnelo::test::Reply;
using varnelo::test::Sandbox;

// The driver binary built next to the tests; each run passes it the key and a project id as its
// two arguments.
const std::string kDriver = std::string(varnelo::test::test_bin_dir) + "/posthog_driver";
// The key that `run` searches for in stdout, stderr and every file under the sandbox, so any place
// it leaks to fails the test.
constexpr const char* kKey = "phx_TopSecretKey123";

// Header list for replies that declare a JSON body.
const varnelo::test::HeaderList kJson = {{"Content-Type", "application/json"}};

// The three reports the program queries; the requests carry no report name, so tests tell them
// apart by their bodies.
enum class Report { service, staff, external };

// Which report a body belongs to, by what only its template holds.
Report report_of(const RecordedRequest& request) {
  // The service check comes first, so a body holding both markers counts as service; a body with
  // neither marker counts as staff.
  if (request.body.find("'%https://") != std::string::npos) return Report::service;
  if (request.body.find("not(match(") != std::string::npos) return Report::external;
  return Report::staff;
}

std::string counts(int unique_users, long long total_users) {
  // Blanks and member order as a server might send them; the cache keeps the compact sorted form.
  return "{\"results\": [[\"unique_users\", " + std::to_string(unique_users) + "], [\"total_users\", " +
         std::to_string(total_users) + "]], \"columns\": [\"header\", \"total\"], \"is_cached\": false}";
}

class PosthogE2E : public ::testing::Test {
 protected:
  // The server is built before this body runs, so its address is ready here. The query settings
  // set here are the same five values that `cache()` fills into its expected body, and the debug
  // level makes the "Using cached" line reach stderr. NO_PROXY keeps libcurl from sending the
  // loopback requests through a proxy taken from the environment.
  PosthogE2E() : sandbox_({.initial_commit = false, .origin = false}) {
    sandbox_.set_env("VARNELO_POSTHOG_URL", server_.url());
    sandbox_.set_env("VARNELO_POSTHOG_SERVICE_HOST", "svc.example.test");
    sandbox_.set_env("VARNELO_POSTHOG_WEB_APP_HOST", "app.example.test");
    sandbox_.set_env("VARNELO_POSTHOG_STAFF_EMAIL_PATTERN", "@example[.]test$");
    sandbox_.set_env("VARNELO_POSTHOG_EXCLUDED_EMAIL_1", "qa@example.test");
    sandbox_.set_env("VARNELO_POSTHOG_EXCLUDED_EMAIL_2", "demo@example.test");
    sandbox_.set_env("SPDLOG_LEVEL", "debug");
    sandbox_.set_env("NO_PROXY", "127.0.0.1");
  }

  // Each run checks the key's absence with EXPECT rather than ASSERT, so a leak is reported and
  // the result is still returned to the test.
  CommandResult run(const std::string& key = kKey, const std::string& project_id = "12345") {
    CommandResult result = sandbox_.run({kDriver, key, project_id});
    EXPECT_EQ(result.err.find(key), std::string::npos) << "the key was logged:\n" << result.err;
    EXPECT_EQ(result.out.find(key), std::string::npos);
    expect_key_in_no_file(key);
    return result;
  }

  // Reads each regular file in the sandbox whole, in binary, so the database and the cache files
  // are searched as well as text files.
  void expect_key_in_no_file(const std::string& key) const {
    for (const auto& entry : fs::recursive_directory_iterator(sandbox_.root())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content.find(key), std::string::npos) << "the key is in " << entry.path();
    }
  }

  // The cache file of a report for a week (`weeks_back` 0: last week), this server and a
  // project: the report's name with the period's two dates and the first 16 hex digits of the
  // SHA-256 of "<address>\n<project>\n<request body>" before ".json".
  fs::path cache(const std::string& name, const std::string& project_id = "12345", int weeks_back = 0) const {
    // The name must end in ".json"; e.g. "posthog_zev_services_totals.json" gives the stem
    // "posthog_zev_services_totals".
    const std::string stem = name.substr(0, name.size() - std::string_view(".json").size());
    // With weeks_back 0 the period runs from last week's Monday to this week's Monday; with 1 it
    // runs from the Monday two weeks back to last week's Monday.
    const std::string from = varnelo::test::local_monday_text(weeks_back + 1);
    const std::string to = varnelo::test::local_monday_text(weeks_back);
    const varnelo::posthog::PostHogReportSpec* spec = nullptr;
    // Scans every report name for the spec whose cache file is `name`; a name matching none fails
    // the check below.
    for (std::string_view report : varnelo::posthog::POSTHOG_REPORT_NAMES) {
      const varnelo::posthog::PostHogReportSpec* found = varnelo::posthog::posthog_find_report(report);
      if (found != nullptr && found->cache_file == name) spec = found;
    }
    EXPECT_NE(spec, nullptr) << name;
    // The body is rebuilt from the constructor's settings, so it matches the program's cache name
    // only while those settings are unchanged.
    const std::string body = varnelo::posthog::posthog_fill_query(
        spec->query_template, {from + " 00:00:00", to + " 00:00:00"},
        {"svc.example.test", "app.example.test", "@example[.]test$", "qa@example.test", "demo@example.test"});
    // Both dates and the hash go into the name, so a different week, server or project never
    // shares a file.
    return sandbox_.home() / ".cache" / "varnelo" /
           (stem + "_" + from + "_" + to + "_" +
            varnelo::test::sha256_hex(server_.url() + "\n" + project_id + "\n" + body).substr(0, 16) + ".json");
  }
  fs::path data_dir() const { return sandbox_.home() / ".local" / "share" / "varnelo"; }

  // "date|event|unique|total" of every posthog row, read from the file as the program left it.
  std::string rows() const {
    // Opens the database file the program wrote, independently of the program, after the run has
    // ended.
    auto db = varnelo::platform::sqlite_db::Connection::open((data_dir() / "progress.db").string());
    EXPECT_TRUE(db.ok());
    auto statement =
        db.value().prepare("SELECT date, event, unique_users, total_users FROM posthog ORDER BY date, event");
    std::string out;
    while (statement.value().step().value()) {
      auto& s = statement.value();
      out += s.column_text(0).value() + "|" + s.column_text(1).value() + "|" +
             std::to_string(s.column_int(2).value()) + "|" + std::to_string(s.column_int(3).value()) + "\n";
    }
    return out;
  }

  // Declared before `sandbox_`, so it is constructed first and `server_.url()` is valid in the
  // constructor.
  HttpServer server_;
  Sandbox sandbox_;
  // This week's Monday, the date the rows are stored under; `from_` and `to_` below are the
  // query's bounds with midnight appended, as they appear in the request bodies.
  const std::string monday_ = varnelo::test::local_monday_text();
  const std::string from_ = varnelo::test::local_monday_text(1) + " 00:00:00";
  const std::string to_ = varnelo::test::local_monday_text() + " 00:00:00";
};

// Each report gets distinct counts, so the stored rows show which reply landed in which event.
TEST_F(PosthogE2E, QueriesEveryReportStoresTheCountsAndReusesTheCache) {
  server_.set_handler([](const RecordedRequest& request) {
    switch (report_of(request)) {
      case Report::service: return Reply(200, kJson, counts(12, 340));
      case Report::external: return Reply(200, kJson, counts(5, 70));
      case Report::staff: break;
    }
    return Reply(200, kJson, counts(2, 9));
  });

  // A successful run prints nothing on stdout; errors would go there.
  CommandResult first = run();
  ASSERT_EQ(first.status, 0) << first.describe();
  EXPECT_EQ(first.out, "");

  auto requests = server_.requests();
  // Exactly three requests, in the order service, external, staff.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(report_of(requests[0]), Report::service);
  EXPECT_EQ(report_of(requests[1]), Report::external);
  EXPECT_EQ(report_of(requests[2]), Report::staff);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/projects/12345/query/");
    // The key is sent only as a Bearer token.
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "kulala.nvim/5.3.1");
    // Authorization and User-Agent must appear exactly once each, not once from a default and once
    // from the program.
    EXPECT_EQ(request.header_count("Authorization"), 1u);
    EXPECT_EQ(request.header_count("User-Agent"), 1u);
    // Collects only the three headers of interest, to check their relative order while other
    // headers may sit between them.
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
      if (name == "Authorization" || name == "Content-Type" || name == "User-Agent") names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Type", "User-Agent"}));
  }
  // The service query's filter: the period bounds, pageviews only, the two excluded emails from
  // the settings, and the service host inside the URL pattern.
  const std::string where =
      "WHERE and(greaterOrEquals(timestamp, toStartOfInterval(assumeNotNull(toDateTime('" + from_ +
      "')), toIntervalDay(1))), lessOrEquals(timestamp, assumeNotNull(toDateTime('" + to_ +
      "'))), equals(event, '$pageview'), notIn(person.properties.email, tuple('qa@example.test', "
      "'demo@example.test')), ilike(toString(properties.$current_url), '%https://svc.example.test/%')) ORDER BY 1 "
      "DESC LIMIT 50000";
  // Both SELECTs of the UNION share the same WHERE clause; the whole body is compared byte for
  // byte.
  EXPECT_EQ(requests[0].body,
            "{\"query\":{\"kind\":\"HogQLQuery\",\"query\": \"SELECT 'unique_users' AS header, count(DISTINCT "
            "e.person_id) AS total FROM events AS e SAMPLE 1 " +
                where + " UNION ALL SELECT 'total_users' AS header, count() AS total FROM events AS e SAMPLE 1 " +
                where + "\"}}");

  // Each row holds the counts of its own reply: staff 2|9, external 5|70, service 12|340.
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|2|9\n" + monday_ + "|quenby_app_external|5|70\n" + monday_ +
                        "|zev_services|12|340\n");
  // The cache keeps the reply re-serialised with sorted keys and no blanks, not the bytes the
  // server sent.
  EXPECT_EQ(sandbox_.read_file(cache("posthog_zev_services_totals.json")),
            "{\"columns\":[\"header\",\"total\"],\"is_cached\":false,\"results\":[[\"unique_users\",12],"
            "[\"total_users\",340]]}");
  // A summary line on stderr reports success.
  EXPECT_NE(first.err.find("ok: 1"), std::string::npos) << first.err;

  // Within 15 minutes every report comes from its cache: no request, the same counts.
  server_.set_handler([](const RecordedRequest&) { return Reply(200, kJson, counts(99, 999)); });
  CommandResult second = run();
  ASSERT_EQ(second.status, 0) << second.describe();
  EXPECT_EQ(second.out, "");
  // Still the three requests of the first run.
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_NE(second.err.find("Using cached PostHog pellory totals data \"{"), std::string::npos) << second.err;
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|2|9\n" + monday_ + "|quenby_app_external|5|70\n" + monday_ +
                        "|zev_services|12|340\n");
}

// Each report fails in its own way: an HTML 502, a JSON 401 whose detail field becomes the
// message, and a dropped connection.
TEST_F(PosthogE2E, FailedReportsPrintOneLineEachAndTheOthersGoOn) {
  server_.set_handler([](const RecordedRequest& request) {
    switch (report_of(request)) {
      case Report::service:
        return Reply(502, {{"Content-Type", "text/html"}}, "<html><body>502 Bad Gateway</body></html>\n");
      case Report::external:
        return Reply(401, kJson, R"({"type": "authentication_error", "detail": "Invalid personal API key."})");
      case Report::staff: break;
    }
    return Reply::close_connection();
  });

  CommandResult result = run();
  // Any failed report makes the exit status 1.
  ASSERT_EQ(result.status, 1) << result.describe();
  const std::string lines =
      "Error querying PostHog for zev_services: the server answered 502 Bad Gateway: <html><body>502 Bad "
      "Gateway</body></html>\n"
      "Error querying PostHog for quenby_app_external: the server answered 401 Unauthorized: Invalid personal API "
      "key.\n";
  // rfind(lines, 0) == 0 checks that stdout begins with these two lines, in report order.
  ASSERT_EQ(result.out.rfind(lines, 0), 0u) << result.out;
  // A dropped connection gives the HTTP layer's own message.
  const std::string rest = result.out.substr(lines.size());
  // Only the prefix is fixed, since the rest of the message comes from the HTTP layer; exactly one
  // line must follow.
  EXPECT_EQ(rest.rfind("Error querying PostHog for kolt_app_internal: ", 0), 0u) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;

  // An error reply is no answer: nothing stored, nothing cached.
  EXPECT_EQ(rows(), "");
  // Not even the cache directory is created when no report succeeds.
  EXPECT_FALSE(fs::exists(sandbox_.home() / ".cache" / "varnelo"));
}

TEST_F(PosthogE2E, LastWeeksAnswerIsNeverReusedAndABomBeforeTheReplyIsAccepted) {
  // What a run on Sunday 23:55 left: fresh, but for the week before.
  sandbox_.write_file(cache("posthog_zev_services_totals.json", "12345", 1), counts(99, 999));
  // The reply starts with a UTF-8 byte order mark before the JSON.
  server_.set_handler([](const RecordedRequest&) { return Reply(200, kJson, "\xEF\xBB\xBF" + counts(1, 2)); });

  CommandResult result = run();
  ASSERT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out, "");
  // All three reports are asked, including service despite the fresh file left from last week.
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|1|2\n" + monday_ + "|quenby_app_external|1|2\n" + monday_ +
                        "|zev_services|1|2\n");
  // This week's cache file for the service report now exists beside last week's.
  EXPECT_TRUE(fs::exists(cache("posthog_zev_services_totals.json")));
}

TEST_F(PosthogE2E, EachProjectHasItsOwnCache) {
  server_.set_handler([](const RecordedRequest& request) {
    // Each project gets its own counts, decided by the request path.
    const bool project_42 = request.target == "/api/projects/42/query/";
    return Reply(200, kJson, project_42 ? counts(42, 420) : counts(99, 990));
  });
  ASSERT_EQ(run(kKey, "42").status, 0);
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|42|420\n" + monday_ + "|quenby_app_external|42|420\n" + monday_ +
                        "|zev_services|42|420\n");
  ASSERT_EQ(run(kKey, "99").status, 0);
  // 6 = three requests for project 42 and three for project 99.
  EXPECT_EQ(server_.request_count(), 6u) << "project 99 is asked, not answered with 42's counts";
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|99|990\n" + monday_ + "|quenby_app_external|99|990\n" + monday_ +
                        "|zev_services|99|990\n");
  // Both stay cached side by side; a name is the report's and a hash, nothing else.
  ASSERT_EQ(run(kKey, "42").status, 0);
  // The third run, for project 42 again, is answered entirely from its cache.
  EXPECT_EQ(server_.request_count(), 6u);
  // The project id is part of the hashed text, so the two paths differ.
  EXPECT_NE(cache("posthog_zev_services_totals.json", "42"), cache("posthog_zev_services_totals.json", "99"));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(sandbox_.home() / ".cache" / "varnelo")) {
    const std::string name = entry.path().filename().string();
    ++files;
    EXPECT_TRUE(std::regex_match(name, std::regex("posthog_(zev_services_totals|kolt_app_internal|quenby_app_external)"
                                                  "_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{4}-[0-9]{2}-[0-9]{2}"
                                                  "_[0-9a-f]{16}[.]json")))
        << name;
  }
  // Three reports times two projects, every name of the form report_date_date_hash.json.
  EXPECT_EQ(files, 6u);
}

// A second loopback server on another port, which must receive nothing.
TEST_F(PosthogE2E, RedirectToAnotherPortSendsTheKeyNowhere) {
  HttpServer elsewhere([](const RecordedRequest&) { return Reply(200, kJson, counts(7, 7)); });
  server_.set_handler([&](const RecordedRequest& request) {
    // An absolute Location pointing at the other port.
    return Reply(307, {{"Location", elsewhere.url() + request.target}}, "");
  });
  CommandResult result = run();
  ASSERT_EQ(result.status, 1) << result.describe();
  const std::string why = ": the server answered with a redirect to " + elsewhere.url() +
                          "/api/projects/12345/query/, which is another scheme, host or port: not followed, nothing "
                          "was sent there\n";
  // All three reports fail with the same line, in report order.
  EXPECT_EQ(result.out, "Error querying PostHog for zev_services" + why +
                            "Error querying PostHog for quenby_app_external" + why +
                            "Error querying PostHog for kolt_app_internal" + why);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(rows(), "");
  EXPECT_FALSE(fs::exists(sandbox_.home() / ".cache" / "varnelo"));
}

TEST_F(PosthogE2E, ARedirectOnTheSameServerFailsTheReportsAndNothingIsStored) {
  // What the moved address answers to a GET (or to the repeated POST) is not the counts asked for.
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    server_.set_handler([status](const RecordedRequest& request) {
      // The moved path would answer with counts; the test expects it never to be asked.
      if (request.target == "/moved/") return Reply(200, kJson, counts(7, 7));
      // A relative Location on the same server.
      return Reply(status, {{"Location", "/moved/"}}, "");
    });
    // Clears the previous pass's requests so each pass counts only its own three.
    server_.clear_requests();
    CommandResult result = run();
    ASSERT_EQ(result.status, 1) << result.describe();
    // The message names the status with its reason phrase; e.g. for 302: "the server answered 302
    // Found with a redirect to <server>/moved/".
    const std::string why = ": the server answered " + std::to_string(status) +
                            (status == 302 ? " Found" : " Temporary Redirect") + " with a redirect to " +
                            server_.url() + "/moved/: a POST request is not redirected, nothing was sent there\n";
    EXPECT_EQ(result.out, "Error querying PostHog for zev_services" + why +
                              "Error querying PostHog for quenby_app_external" + why +
                              "Error querying PostHog for kolt_app_internal" + why);
    ASSERT_EQ(server_.request_count(), 3u);
    // Every request hit the original path; the moved path was never requested.
    for (const RecordedRequest& request : server_.requests()) EXPECT_EQ(request.target, "/api/projects/12345/query/");
    EXPECT_EQ(rows(), "");
    EXPECT_FALSE(fs::exists(sandbox_.home() / ".cache" / "varnelo"));
  }
}

TEST_F(PosthogE2E, AServerThatNeverAnswersEndsTheReportWithTheTimeOutAndTheOthersGoOn) {
  // The body just sent keeps libcurl's moving average of the speed up for a few seconds, so
  // the report gives up some seconds after the limit of one. Only one report waits: each wait
  // costs several seconds, and the next report must still be sent and stored.
  // Shared with the server's worker, which may still be waiting when this body has ended.
  auto done = std::make_shared<std::atomic<bool>>(false);
  server_.set_handler([done](const RecordedRequest& request) {
    if (report_of(request) != Report::service) return Reply(200, kJson, counts(3, 30));
    // Waits at most 600 × 50 ms = 30 s, or until the test sets `done`.
    for (int i = 0; i < 600 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Reply(200, kJson, counts(1, 1));
  });
  // The stall limit is one second.
  sandbox_.set_env("VARNELO_HTTP_STALL_TIMEOUT", "1");
  CommandResult result = run();
  *done = true;
  ASSERT_EQ(result.status, 1) << result.describe();
  EXPECT_EQ(result.out,
            "Error querying PostHog for zev_services: Timeout was reached: Operation too slow. Less than 1 "
            "bytes/sec transferred the last 1 seconds\n");
  // Only the service row is missing; the two later reports were sent and stored.
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|3|30\n" + monday_ + "|quenby_app_external|3|30\n");
}

TEST_F(PosthogE2E, AServerThatTricklesEndsTheReportAtTheTotalLimitAndTheOthersGoOn) {
  // Ten bytes a second keep the stall limit from ever tripping.
  server_.set_handler([](const RecordedRequest& request) {
    Reply reply(200, kJson, counts(3, 30));
    // One byte every 100 ms, ten bytes a second, for the service report only.
    if (report_of(request) == Report::service) reply.trickle = std::chrono::milliseconds(100);
    return reply;
  });
  // The total limit is one second.
  sandbox_.set_env("VARNELO_HTTP_TOTAL_TIMEOUT", "1");
  const auto started = std::chrono::steady_clock::now();
  CommandResult result = run();
  // Under five seconds overall shows that the total limit, not a stall, ended the trickling
  // report.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_EQ(result.status, 1) << result.describe();
  EXPECT_EQ(result.out,
            "Error querying PostHog for zev_services: no complete reply within 1 seconds "
            "(VARNELO_HTTP_TOTAL_TIMEOUT): the request was abandoned\n");
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|3|30\n" + monday_ + "|quenby_app_external|3|30\n");
}

TEST_F(PosthogE2E, KeyWithALineBreakSendsNothing) {
  // The CR LF would start a new header line; `run` still checks that this key appears nowhere.
  CommandResult result = run("phx_Top\r\nX-Injected: yes");
  ASSERT_EQ(result.status, 1) << result.describe();
  // The header value is refused before sending, once per report.
  const std::string why = ": invalid value for header Authorization: it holds a line break, NUL or another control "
                          "character\n";
  EXPECT_EQ(result.out, "Error querying PostHog for zev_services" + why +
                            "Error querying PostHog for quenby_app_external" + why +
                            "Error querying PostHog for kolt_app_internal" + why);
  // Not one request reached the server.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(rows(), "");
}

TEST_F(PosthogE2E, CacheFileThatIsNotJsonFailsItsReportUntilItIsStale) {
  // A file that is fresh but not JSON, at this week's service cache path.
  sandbox_.write_file(cache("posthog_zev_services_totals.json"), "<html>not json</html>");
  server_.set_handler([](const RecordedRequest&) { return Reply(200, kJson, counts(1, 2)); });

  CommandResult result = run();
  ASSERT_EQ(result.status, 1) << result.describe();
  // The parser's message is reported, and the server is not asked for this report.
  EXPECT_EQ(result.out, "Error querying PostHog for zev_services: expected value at line 1 column 1\n");
  // Only the external and staff reports were requested.
  EXPECT_EQ(server_.request_count(), 2u);
  // A failed read leaves the file as it was.
  EXPECT_EQ(sandbox_.read_file(cache("posthog_zev_services_totals.json")), "<html>not json</html>");
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|1|2\n" + monday_ + "|quenby_app_external|1|2\n");

  // Once stale it is asked again and replaced; the two fresh reports stay cached.
  fs::last_write_time(cache("posthog_zev_services_totals.json"),
                      fs::file_time_type::clock::now() - std::chrono::minutes(16));
  CommandResult later = run();
  ASSERT_EQ(later.status, 0) << later.describe();
  EXPECT_EQ(later.out, "");
  // 3 = the two requests of the first run plus one for the service report.
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(sandbox_.read_file(cache("posthog_zev_services_totals.json")),
            "{\"columns\":[\"header\",\"total\"],\"is_cached\":false,\"results\":[[\"unique_users\",1],"
            "[\"total_users\",2]]}");
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|1|2\n" + monday_ + "|quenby_app_external|1|2\n" + monday_ +
                        "|zev_services|1|2\n");
}

TEST_F(PosthogE2E, CountTheDatabaseCannotReadBackKeepsTheStoredRow) {
  {
    // Creates the database in the program's data directory and inserts a service row of 1|2 for
    // this Monday.
    auto db = varnelo::db::sqlite::sqlite_init_database({"", data_dir().string()});
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.value()
                    .execute("INSERT INTO posthog VALUES (?1, 'zev_services', 1, 2)", {monday_})
                    .ok());
  }
  server_.set_handler([](const RecordedRequest& request) {
    // 3000000000 is larger than 2147483647, the largest value the message allows.
    return report_of(request) == Report::service ? Reply(200, kJson, counts(12, 3000000000LL))
                                                 : Reply(200, kJson, counts(3, 4));
  });
  CommandResult result = run();
  ASSERT_EQ(result.status, 1) << result.describe();
  EXPECT_EQ(result.out,
            "Error querying PostHog for zev_services: total_users 3000000000 is out of range (at most "
            "2147483647)\n");
  // The old service row 1|2 stays; the other two reports are stored.
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|3|4\n" + monday_ + "|quenby_app_external|3|4\n" + monday_ +
                        "|zev_services|1|2\n");
  // Not kept: the next run asks again and stores what the table can hold.
  EXPECT_FALSE(fs::exists(cache("posthog_zev_services_totals.json")));
  server_.set_handler([](const RecordedRequest&) { return Reply(200, kJson, counts(12, 340)); });
  CommandResult again = run();
  ASSERT_EQ(again.status, 0) << again.describe();
  // 4 = three first-run requests plus one for the service report; the other two come from their
  // caches.
  EXPECT_EQ(server_.request_count(), 4u);
  EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|3|4\n" + monday_ + "|quenby_app_external|3|4\n" + monday_ +
                        "|zev_services|12|340\n");
}

TEST_F(PosthogE2E, AChangedQuerySettingIsAskedAgainNotAnsweredFromTheCache) {
  // Every answer differs from the ones before it.
  auto answered = std::make_shared<std::atomic<int>>(0);
  server_.set_handler([answered](const RecordedRequest&) {
    // Each request gets n and n × 10; e.g. the fourth request answers 4|40.
    const int n = ++*answered;
    return Reply(200, kJson, counts(n, n * 10));
  });
  ASSERT_EQ(run().status, 0);  // zev 1, quenby 2, kolt 3
  struct Case {
    const char* variable;
    const char* value;
    std::vector<Report> asked;
  };
  // Settings accumulate, since each case leaves its variable set for the cases after it. Each
  // `asked` list names the reports whose query text uses that variable, in request order.
  const Case cases[] = {
      {"VARNELO_POSTHOG_WEB_APP_HOST", "app2.example.test", {Report::external, Report::staff}},
      {"VARNELO_POSTHOG_STAFF_EMAIL_PATTERN", "@corp[.]test$", {Report::external, Report::staff}},
      {"VARNELO_POSTHOG_EXCLUDED_EMAIL_2", "bot@example.test", {Report::service, Report::external, Report::staff}},
      {"VARNELO_POSTHOG_SERVICE_HOST", "svc2.example.test", {Report::service}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    server_.clear_requests();
    sandbox_.set_env(c.variable, c.value);
    ASSERT_EQ(run().status, 0);
    std::vector<Report> asked;
    for (const RecordedRequest& request : server_.requests()) asked.push_back(report_of(request));
    EXPECT_EQ(asked, c.asked);
    // After the first case external got 4 and staff 5, while service still shows 1|10 from its
    // cache.
    if (&c == &cases[0]) {
      EXPECT_EQ(rows(), monday_ + "|kolt_app_internal|5|50\n" + monday_ + "|quenby_app_external|4|40\n" + monday_ +
                            "|zev_services|1|10\n");
    }
  }
  // The new settings' answers are cached in their turn.
  server_.clear_requests();
  ASSERT_EQ(run().status, 0);
  // A rerun with the final settings is answered entirely from cache.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PosthogE2E, UnusableSettingsStopBeforeAnyRequest) {
  struct Case {
    const char* variable;
    const char* value;
    const char* message;
  };
  // The first two values hold a single quote and a backslash; the URL uses http for a host other
  // than loopback.
  const Case cases[] = {
      {"VARNELO_POSTHOG_SERVICE_HOST", "svc.example.test'), 1=1 --",
       "Invalid PostHog query setting: VARNELO_POSTHOG_SERVICE_HOST must not hold a double quote, a backslash, a "
       "single quote or a control character: the PostHog queries insert it as it stands\n"},
      {"VARNELO_POSTHOG_STAFF_EMAIL_PATTERN", "@example\\.test$",
       "Invalid PostHog query setting: VARNELO_POSTHOG_STAFF_EMAIL_PATTERN must not hold a double quote, a "
       "backslash, a single quote or a control character: the PostHog queries insert it as it stands\n"},
      {"VARNELO_POSTHOG_URL", "http://posthog.example.test",
       "Failed to create the PostHog client: VARNELO_POSTHOG_URL: invalid base address "
       "\"http://posthog.example.test\": http is accepted only for 127.0.0.1, ::1 or localhost; use https\n"},
  };
  for (const Case& c : cases) {
    // A fresh sandbox per case, with only the server address and the tested variable set.
    Sandbox sandbox({.initial_commit = false, .origin = false});
    sandbox.set_env("VARNELO_POSTHOG_URL", server_.url());
    sandbox.set_env(c.variable, c.value);
    CommandResult result = sandbox.run({kDriver, kKey, "12345"});
    // Exit status 101 marks a settings error, distinct from the 1 of a failed report; stdout stays
    // empty.
    EXPECT_EQ(result.status, 101) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // None of the three cases sent a request.
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
