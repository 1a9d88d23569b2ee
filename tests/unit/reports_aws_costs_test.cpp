// The cost document, the per-day sums and the cached fetch against a Cost Explorer stand-in.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "reports/aws_costs.hpp"
#include "cost_explorer_standin.hpp"
#include "http_server.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using varnelo::test::HttpServer;
using varnelo::test::LogCapture;
using varnelo::test::RecordedRequest;
using varnelo::test::Reply;
using varnelo::test::ScopedEnv;
namespace costs = varnelo::aws_costs;

constexpr const char* kKeyId = "AKIDCOSTS";
constexpr const char* kSecret = "SECRETKEY-c0sts/9+z";
constexpr const char* kToken = "SESSIONTOKEN-c0sts";

// Builds one Cost Explorer group with its Keys and Metrics members.
json group(std::vector<std::string> keys, json metrics) {
  return {{"Keys", std::move(keys)}, {"Metrics", std::move(metrics)}};
}

// An UnblendedCost metric with the amount as text and the unit USD.
json cost(const char* amount) { return {{"UnblendedCost", {{"Amount", amount}, {"Unit", "USD"}}}}; }

TEST(AwsCostsDocument, KeepsTheRetainedGroupsInTheSortedTwoBlankLayout) {
  // Only groups holding the exact key ending in $00_lumeni, in either position, are kept; the near
  // names, an empty key list and a group without Keys are dropped. A missing Amount becomes null
  // and missing Metrics becomes {}. Member names are lowercased and sorted, a missing TimePeriod
  // becomes nulls, and Total, Estimated, GroupDefinitions and NextPageToken are left out.
  json reply = {
      {"GroupDefinitions", json::array()},
      {"ResultsByTime",
       {
           {{"TimePeriod", {{"Start", "2025-01-06"}, {"End", "2025-01-07"}}},
            {"Total", json::object()},
            {"Estimated", false},
            {"Groups",
             {
                 group({"Tessel team spend$00_lumeni", "Amazon EC2"}, cost("10.5")),
                 group({"Amazon S3", "Tessel team spend$00_lumeni"}, cost("1")),
                 group({"Tessel team spend$00_lumeni2", "Amazon RDS"}, cost("99")),
                 group({"Tessel team spend$00_lumen", "Amazon RDS"}, cost("98")),
                 group({"Tessel team spend$other", "Amazon EC2"}, cost("97")),
                 group({}, cost("96")),
                 {{"Metrics", cost("95")}},
                 group({"Tessel team spend$00_lumeni", "AWS Lambda"}, {{"UnblendedCost", {{"Unit", "USD"}}}}),
                 {{"Keys", {"Tessel team spend$00_lumeni", "Tax \"x\"\n"}}},
             }}},
           {{"TimePeriod", {{"Start", "2025-01-07"}, {"End", "2025-01-08"}}},
            {"Groups", {group({"Tessel team spend$other", "Amazon EC2"}, cost("5"))}}},
           {{"Groups", json::array()}},
       }},
      {"NextPageToken", "page-2"},
  };
  EXPECT_EQ(costs::aws_costs_build_document(reply),
            R"({
  "results_by_time": [
    {
      "groups": [
        {
          "keys": [
            "Tessel team spend$00_lumeni",
            "Amazon EC2"
          ],
          "metrics": {
            "UnblendedCost": {
              "amount": "10.5",
              "unit": "USD"
            }
          }
        },
        {
          "keys": [
            "Amazon S3",
            "Tessel team spend$00_lumeni"
          ],
          "metrics": {
            "UnblendedCost": {
              "amount": "1",
              "unit": "USD"
            }
          }
        },
        {
          "keys": [
            "Tessel team spend$00_lumeni",
            "AWS Lambda"
          ],
          "metrics": {
            "UnblendedCost": {
              "amount": null,
              "unit": "USD"
            }
          }
        },
        {
          "keys": [
            "Tessel team spend$00_lumeni",
            "Tax \"x\"\n"
          ],
          "metrics": {}
        }
      ],
      "time_period": {
        "end": "2025-01-07",
        "start": "2025-01-06"
      }
    },
    {
      "groups": [],
      "time_period": {
        "end": "2025-01-08",
        "start": "2025-01-07"
      }
    },
    {
      "groups": [],
      "time_period": {
        "end": null,
        "start": null
      }
    }
  ]
})");

  // A reply without results, or not even an object, gives an empty document.
  for (const json& empty : {json::object(), json::array(), json{{"ResultsByTime", nullptr}}}) {
    // An object without results, an array, or null results each give a document with an empty
    // results_by_time.
    EXPECT_EQ(costs::aws_costs_build_document(empty), "{\n  \"results_by_time\": []\n}") << empty.dump();
  }
}

TEST(AwsCostsDocument, RequestAsksForDailyUnblendedCostGroupedByCategoryThenService) {
  // The request asks for daily unblended cost, grouped first by the cost category and then by
  // service.
  EXPECT_EQ(costs::aws_costs_build_request("2025-01-06", "2025-01-13"),
            json::parse(R"({"TimePeriod":{"Start":"2025-01-06","End":"2025-01-13"},"Granularity":"DAILY",
                            "Metrics":["UnblendedCost"],
                            "GroupBy":[{"Type":"COST_CATEGORY","Key":"Tessel team spend"},
                                       {"Type":"DIMENSION","Key":"SERVICE"}]})"));
}

TEST(AwsCostsDocument, CacheFileNameBelongsToTheEndpointAndKeyWithoutShowingThem) {
  const std::string name =
      costs::aws_costs_cache_file_name("2025-01-06", "2025-01-13", "https://ce.us-east-1.amazonaws.com", "AKIDONE");
  // The name is the fixed prefix with both dates, 16 derived characters and ".json". The key id
  // and the endpoint host never appear in it.
  ASSERT_EQ(name.size(), std::string("aws_costs_2025-01-06_2025-01-13_").size() + 16 + 5) << name;
  EXPECT_TRUE(name.starts_with("aws_costs_2025-01-06_2025-01-13_")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  EXPECT_EQ(name.find("AKID"), std::string::npos);
  EXPECT_EQ(name.find("amazonaws"), std::string::npos);
  // The same inputs give the same name, while another key or another endpoint gives a different
  // one, so cached documents are never shared between them.
  EXPECT_EQ(costs::aws_costs_cache_file_name("2025-01-06", "2025-01-13", "https://ce.us-east-1.amazonaws.com",
                                             "AKIDONE"),
            name);
  EXPECT_NE(costs::aws_costs_cache_file_name("2025-01-06", "2025-01-13", "https://ce.us-east-1.amazonaws.com",
                                             "AKIDTWO"),
            name);
  EXPECT_NE(costs::aws_costs_cache_file_name("2025-01-06", "2025-01-13", "http://127.0.0.1:8080", "AKIDONE"), name);
}

TEST(AwsCostsAmount, OnlyPlainDecimalNumbersAreRead) {
  // Accepted forms include a sign, leading zeros, a missing integer or fraction part and an
  // exponent; "-0" reads as 0.
  const std::pair<const char*, double> numbers[] = {
      {"10", 10},      {"-2.5", -2.5},  {"+3", 3},           {"0.000001", 1e-6}, {"1e3", 1000},
      {"1.5E-2", 0.015}, {"5.", 5},     {".25", 0.25},       {"00012.50", 12.5}, {"-0", 0},
  };
  for (const auto& [text, value] : numbers) {
    auto read = costs::aws_costs_read_amount(text);
    ASSERT_TRUE(read) << text;
    EXPECT_DOUBLE_EQ(*read, value) << text;
  }
  // Refused: the empty string, surrounding blanks, infinities and NaN, hex floats, a decimal
  // comma, incomplete exponents, lone signs or points, an overflowing 1e400, non-ASCII digits and
  // trailing text.
  for (const char* text : {"", " 1", "1 ", "inf", "-inf", "nan", "NaN", "infinity", "0x1p3", "1,5", "1e",
                           "e5", ".", "+", "-", "1.2.3", "1e+", "++1", "1e400", "١٢", "12abc", "$1"}) {
    EXPECT_FALSE(costs::aws_costs_read_amount(text)) << text;
  }
}

// Builds a document in the shape aws_costs_build_document emits, so the grouping can be tested on
// its own.
std::string document_of(const json& results) { return json{{"results_by_time", results}}.dump(2); }

// The end is a placeholder; only the start names the day.
json day(const char* start, json groups) {
  return {{"groups", std::move(groups)}, {"time_period", {{"start", start}, {"end", "x"}}}};
}

json amount_group(json amount) { return {{"keys", {"k"}}, {"metrics", {{"UnblendedCost", {{"amount", amount}}}}}}; }

TEST(AwsCostsGroup, SumsEachDaysUnblendedAmounts) {
  // For 2025-01-06, 10 + 0.25 = 10.25. The null, the number 7, "inf", " 3", "abc" and the
  // BlendedCost-only group add nothing. 2025-01-08 appears twice and the later result wins: 2 +
  // 0.5 = 2.5, not 3.5. A day without groups gives 0.0, and a null or missing start counts as
  // undated.
  std::string document = document_of({
      day("2025-01-06", {amount_group("10"), amount_group("0.25"), amount_group(nullptr), amount_group(7),
                         amount_group("inf"), amount_group(" 3"), amount_group("abc"),
                         {{"keys", {"k"}}, {"metrics", {{"BlendedCost", {{"amount", "100"}}}}}}}),
      day("2025-01-07", json::array()),
      day("2025-01-08", {amount_group("1")}),
      day("2025-01-08", {amount_group("2"), amount_group("0.5")}),
      {{"groups", {amount_group("4")}}, {"time_period", {{"start", nullptr}}}},
      {{"groups", {amount_group("4")}}},
      {{"time_period", {{"start", "2025-01-09"}}}},
  });
  auto grouped = costs::aws_costs_group_by_date(document);
  ASSERT_TRUE(grouped.has_value()) << grouped.error().message;
  EXPECT_EQ(grouped->costs, (costs::DailyCosts{{"2025-01-06", 10.25}, {"2025-01-07", 0.0},
                                               {"2025-01-08", 2.5}, {"2025-01-09", 0.0}}));
  // Every amount that added nothing is listed (in its JSON form; empty when there is none), and
  // the results without a day are counted.
  EXPECT_EQ(grouped->unreadable,
            (std::vector<costs::UnreadableAmount>{{"2025-01-06", ""},
                                                  {"2025-01-06", "7"},
                                                  {"2025-01-06", "\"inf\""},
                                                  {"2025-01-06", "\" 3\""},
                                                  {"2025-01-06", "\"abc\""},
                                                  {"2025-01-06", ""}}));
  EXPECT_EQ(grouped->undated, 2u);
}

TEST(AwsCostsGroup, OtherShapesGiveFewerDaysAndOnlyNonJsonFails) {
  // Shapes with no dated objects give no days and no error: a non-array result list, non-object
  // entries, or a start that is not a string.
  for (const char* text : {"{}", "[]", "null", "{\"results_by_time\": {}}", "{\"results_by_time\": [1, \"x\", []]}",
                           "{\"results_by_time\": [{\"time_period\": {\"start\": 6}}]}"}) {
    auto grouped = costs::aws_costs_group_by_date(text);
    ASSERT_TRUE(grouped.has_value()) << text << ": " << grouped.error().message;
    EXPECT_TRUE(grouped->costs.empty()) << text;
  }
  // Only text that is not JSON fails: a truncated list, the empty string, or trailing text. The
  // message gives the parser's line and column.
  auto broken = costs::aws_costs_group_by_date("{\"results_by_time\": [");
  EXPECT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "EOF while parsing a list at line 1 column 21");
  EXPECT_FALSE(costs::aws_costs_group_by_date("").has_value());
  EXPECT_FALSE(costs::aws_costs_group_by_date("{} x").has_value());
}

// ---- The fetch, against a Cost Explorer stand-in on loopback ----

const varnelo::test::CostExplorerAccount kAccount{kKeyId, kSecret, kToken, {"1.25"}};

Reply answer(const RecordedRequest& request) { return varnelo::test::cost_explorer_reply(request, kAccount); }

class AwsCostsFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of this writable array and creates the folder. HOME and the
    // cache root point into it, so the cache lands under dir_/cache/varnelo.
    char pattern[] = "/tmp/varnelo-aws-costs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    env_.set("HOME", dir_);
    env_.set("XDG_CACHE_HOME", dir_ + "/cache");
    env_.set("AWS_ACCESS_KEY_ID", kKeyId);
    env_.set("AWS_SECRET_ACCESS_KEY", kSecret);
    env_.set("AWS_SESSION_TOKEN", kToken);
    // Points the Cost Explorer endpoint at the loopback server, and NO_PROXY keeps requests to it
    // direct.
    env_.set("AWS_ENDPOINT_URL_COST_EXPLORER", server_.url());
    env_.set("NO_PROXY", "127.0.0.1");
    // Unsetting these variables keeps any profile, configuration or shared credentials outside the
    // test from changing what is used.
    for (const char* name : {"AWS_PROFILE", "AWS_ENDPOINT_URL", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
      env_.unset(name);
    }
  }
  void TearDown() override {
    // After every test, neither the captured logs nor any regular file under dir_ may hold the
    // secret or token prefix; the folder is then removed.
    std::string logged = logs_.text();
    EXPECT_EQ(logged.find("SECRETKEY"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("SESSIONTOKEN"), std::string::npos) << logged;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content.find("SECRETKEY"), std::string::npos) << entry.path();
      EXPECT_EQ(content.find("SESSIONTOKEN"), std::string::npos) << entry.path();
    }
    fs::remove_all(dir_);
  }

  // Where the module caches a period for a given key, using the same name function with the
  // server's URL.
  fs::path cache_file(const std::string& key_id = kKeyId) const {
    return fs::path(dir_) / "cache/varnelo" /
           costs::aws_costs_cache_file_name("2025-01-06", "2025-01-13", server_.url(), key_id);
  }

  std::string dir_;
  ScopedEnv env_;
  HttpServer server_{answer};
  // Records what the module and the AWS layer log.
  LogCapture logs_{{"varnelo::aws_costs", "varnelo::platform::aws", "varnelo::platform::http"}};
};

TEST_F(AwsCostsFetch, SignedRequestIsCachedAndReusedForFifteenMinutes) {
  auto fetched = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  ASSERT_EQ(server_.request_count(), 1u);
  RecordedRequest sent = server_.requests().at(0);
  // The request must carry the GetCostAndUsage target, and its body must equal the request built
  // by aws_costs_build_request.
  EXPECT_EQ(sent.header("X-Amz-Target"), "AWSInsightsIndexService.GetCostAndUsage");
  EXPECT_EQ(json::parse(sent.body), costs::aws_costs_build_request("2025-01-06", "2025-01-13"));

  // One week: seven days, each with only its retained group.
  json document = json::parse(*fetched);
  // 2025-01-06 to 2025-01-13 gives seven daily periods, the last running from 12 to 13, so the end
  // date is not itself a day.
  ASSERT_EQ(document["results_by_time"].size(), 7u);
  EXPECT_EQ(document["results_by_time"][6]["time_period"], json({{"start", "2025-01-12"}, {"end", "2025-01-13"}}));
  EXPECT_EQ(document["results_by_time"][0]["groups"].size(), 1u) << "only the retained group";
  auto grouped = costs::aws_costs_group_by_date(*fetched);
  ASSERT_EQ(grouped->costs.size(), 7u);
  for (const auto& [day, sum] : grouped->costs) EXPECT_EQ(sum, 1.25) << day;

  std::ifstream in(cache_file());
  std::string cached((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cache file holds exactly the returned document text.
  EXPECT_EQ(cached, *fetched);

  auto again = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
  EXPECT_EQ(again.value_or(""), *fetched);
  EXPECT_EQ(server_.request_count(), 1u) << "answered from the cache";
  EXPECT_NE(logs_.text().find("Fetching AWS cost data for 2025-01-06 to 2025-01-13\n"), std::string::npos);
  EXPECT_NE(logs_.text().find("Using cached AWS cost data for 2025-01-06 to 2025-01-13\n"), std::string::npos);

  // A stale file is fetched again; another period has its own file.
  auto old_time = fs::last_write_time(cache_file()) - std::chrono::minutes(16);
  fs::last_write_time(cache_file(), old_time);
  ASSERT_TRUE(costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {}).has_value());
  ASSERT_TRUE(costs::aws_costs_fetch_daily("2025-01-13", "2025-01-20", {}).has_value());
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(AwsCostsFetch, AnotherAccessKeyDoesNotTakeTheCachedDocument) {
  ASSERT_TRUE(costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {}).has_value());
  EXPECT_TRUE(fs::exists(cache_file()));
  // The stand-in checks the signature against its one account, so this answer is an error;
  // what matters is that the other key asked instead of reading the first key's document.
  env_.set("AWS_ACCESS_KEY_ID", "AKIDOTHER");
  // The other key must send its own request rather than read the first key's file, and its failed
  // answer must not be cached.
  auto other = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_FALSE(other.has_value());
  EXPECT_FALSE(fs::exists(cache_file("AKIDOTHER")));
}

TEST_F(AwsCostsFetch, RedirectIsAnErrorAndItsTargetGetsNothing) {
  // elsewhere would answer correctly, so any request reaching it would show that the redirect was
  // followed.
  HttpServer elsewhere([](const RecordedRequest& request) { return answer(request); });
  for (int status : {301, 302, 303, 307, 308}) {
    server_.set_handler([&](const RecordedRequest&) {
      return Reply(status, {{"Location", elsewhere.url() + "/"}}, "");
    });
    auto fetched = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
    EXPECT_FALSE(fetched.has_value()) << status;
    EXPECT_EQ(fetched.error().message, "the endpoint answered with a redirect to " + elsewhere.url() + "/") << status;
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // Each of the five statuses costs exactly one request, with no retry and no cache file.
  EXPECT_EQ(server_.request_count(), 5u) << "a redirect is not retried";
  EXPECT_FALSE(fs::exists(cache_file()));
  // Not even to the same address: the signature covers one request only.
  server_.set_handler([&](const RecordedRequest&) { return Reply(307, {{"Location", server_.url() + "/"}}, ""); });
  EXPECT_FALSE(costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {}).has_value());
  EXPECT_EQ(server_.request_count(), 6u);
}

TEST_F(AwsCostsFetch, EndpointWithAPathOrAQueryIsRefusedBeforeSending) {
  // A path other than "/", a query, or an encoded path is refused before anything is sent. A bare
  // "/" or a fragment is accepted, and the cache is removed before each of those so a request is
  // really made.
  for (const char* tail : {"/?x=1", "?Action=GetCostAndUsage", "/ce", "/ce/", "/a%20b"}) {
    env_.set("AWS_ENDPOINT_URL_COST_EXPLORER", server_.url() + tail);
    auto fetched = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
    EXPECT_FALSE(fetched.has_value()) << tail;
    EXPECT_TRUE(fetched.error().message.starts_with("AWS_ENDPOINT_URL_COST_EXPLORER: the endpoint ")) << fetched.error().message;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  // The bare address and "/" are signed correctly.
  for (const char* tail : {"/", "/#frag"}) {
    env_.set("AWS_ENDPOINT_URL_COST_EXPLORER", server_.url() + tail);
    fs::remove_all(dir_ + "/cache");
    auto fetched = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
    EXPECT_TRUE(fetched.has_value()) << tail << ": " << fetched.error().message;
  }
}

TEST_F(AwsCostsFetch, ThrottlingIsRetriedThenAnswered) {
  // The handler may run on the server's thread, hence the atomic counter. The first call is
  // throttled and the retry succeeds, for 2 requests.
  std::atomic<int> calls{0};
  server_.set_handler([&](const RecordedRequest& request) {
    if (++calls == 1) return varnelo::test::cost_explorer_error(400, "ThrottlingException", "Rate exceeded");
    return answer(request);
  });
  auto fetched = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(AwsCostsFetch, FailuresAreErrorsAndNothingIsCached) {
  // The service's error object, here for an empty period.
  auto invalid = costs::aws_costs_fetch_daily("2025-01-13", "2025-01-13", {});
  EXPECT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "ValidationException: Start date (and hour) should be before end date (and hour)");

  // A wrong secret: the stand-in's signature check refuses it.
  env_.set("AWS_SECRET_ACCESS_KEY", "SECRETKEY-wrong");
  auto refused = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("InvalidSignatureException: ", 0), 0u) << refused.error().message;

  // No credentials anywhere: no request at all.
  server_.clear_requests();
  env_.unset("AWS_ACCESS_KEY_ID");
  env_.unset("AWS_SECRET_ACCESS_KEY");
  env_.unset("AWS_SESSION_TOKEN");
  auto missing = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
  EXPECT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("AWS_ACCESS_KEY_ID"), std::string::npos) << missing.error().message;
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(AwsCostsFetch, CachedTextIsReturnedUnchangedWhateverItHolds) {
  // A cache file holding anything is returned as it is, without a request; only the later grouping
  // fails on it.
  fs::create_directories(cache_file().parent_path());
  std::ofstream(cache_file()) << "not json";
  auto fetched = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
  EXPECT_EQ(fetched.value_or(""), "not json");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(costs::aws_costs_group_by_date(*fetched).has_value());
}

TEST_F(AwsCostsFetch, UnwritableCacheIsLoggedAndTheDocumentStillGiven) {
  // A file where the cache folder should be.
  fs::create_directories(dir_ + "/cache");
  // A regular file where the cache folder should be blocks saving. The fetch still returns the
  // document and logs the failure.
  std::ofstream(dir_ + "/cache/varnelo") << "in the way";
  auto fetched = costs::aws_costs_fetch_daily("2025-01-06", "2025-01-13", {});
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_NE(logs_.text().find("Failed to save AWS cost cache: "), std::string::npos) << logs_.text();
}

}  // namespace

namespace {

TEST(AwsCostsPages, TheSamePeriodOfTwoPagesBecomesOneResultWithAllItsGroups) {
  const json day6 = {{"Start", "2025-01-06"}, {"End", "2025-01-07"}};
  const json day7 = {{"Start", "2025-01-07"}, {"End", "2025-01-08"}};
  // The first page has 2025-01-07 without Groups and a NextPageToken; the second page repeats both
  // days.
  const json first = {{"ResultsByTime",
                       {{{"TimePeriod", day6}, {"Groups", {{{"Keys", {"a"}}}}}}, {{"TimePeriod", day7}}}},
                      {"NextPageToken", "p2"}};
  const json second = {{"ResultsByTime", {{{"TimePeriod", day6}, {"Groups", {{{"Keys", {"b"}}}}}},
                                          {{"TimePeriod", day7}, {"Groups", {{{"Keys", {"c"}}}}}}}}};
  // Results with the same TimePeriod are joined, keeping their groups in page order: a then b for
  // the 6th, and c for the 7th. NextPageToken is not in the merged reply.
  EXPECT_EQ(costs::aws_costs_merge_pages({first, second}),
            json({{"ResultsByTime",
                   {{{"TimePeriod", day6}, {"Groups", {{{"Keys", {"a"}}}, {{"Keys", {"b"}}}}}},
                    {{"TimePeriod", day7}, {"Groups", {{{"Keys", {"c"}}}}}}}}}));
}

}  // namespace
