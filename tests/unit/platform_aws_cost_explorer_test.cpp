/*
 * Tests the AWS layer in four areas: SigV4 signing through http::send, the Cost Explorer
 * GetCostAndUsage call with its error mapping and retries, endpoint selection from the
 * environment, and credential loading. Credentials may come from environment variables, shared
 * credentials and config files, or a credential_process command. AwsTest gives each test a fresh
 * temporary HOME, a Limits value the test may change, and a LogCapture over the aws and http
 * loggers. After every test it checks that no secret marker was logged. test_client builds a
 * Client whose sleep only records delays, so backoff is checked without waiting, while an
 * HttpServer verifies signatures with the sigv4_verify helpers.
 */
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.hpp"
#include "sigv4_verify.hpp"
#include "platform/aws/cost_explorer.hpp"
#include "platform/aws/credentials.hpp"
#include "platform/http.hpp"
#include "test_util.hpp"

namespace aws = varnelo::platform::aws;
namespace http = varnelo::platform::http;
using varnelo::test::HttpServer;
using varnelo::test::LogCapture;
using varnelo::test::RecordedRequest;
using varnelo::test::Reply;

namespace {

// Fixed key pair for the signing test. The expected Authorization header there depends on these
// exact values, so changing either breaks it.
constexpr const char* kExampleKeyId = "AKIDEXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// Markers for the secrets of the other tests: none may show in a log record or an error.
constexpr const char* kSecret = "SECRETKEY-q8Zr/7+x";
// TearDown and load search for the prefixes SECRETKEY and SESSIONTOKEN, so any new secret in these
// tests must keep one of them.
constexpr const char* kToken = "SESSIONTOKEN-w3Lk9";

// ---- Helpers ----

varnelo::platform::env::Lookup env_of(std::map<std::string, std::string> values) {
  // The lambda owns the moved map. A name missing from it yields nullopt, while a name mapped to
  // "" is returned as an empty value.
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Fixture giving each test its own temporary directory as HOME. It also checks, after every test,
// that neither secret marker was logged.
class AwsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnelo-aws-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created path. A failure
    // stops the test before dir_ is used.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // The log is read after the directory is removed, so messages logged during cleanup are
    // checked as well.
    std::string logged = logs_.text();
    EXPECT_EQ(logged.find("SECRETKEY"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("SESSIONTOKEN"), std::string::npos) << logged;
  }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path) << content;
    return path;
  }

  // An environment with HOME in the temp folder, plus the given variables.
  varnelo::platform::env::Lookup env(std::map<std::string, std::string> values = {}) {
    // emplace leaves a HOME that is already in values untouched, so a caller could pass its own.
    values.emplace("HOME", dir_);
    return env_of(std::move(values));
  }

  aws::CredentialsResult load(std::map<std::string, std::string> values = {}) {
    auto result = aws::load_credentials(env(std::move(values)), limits_);
    // Every load call, success or failure, also checks that the error text holds no secret marker.
    const std::string error = result ? std::string() : result.error().message;
    EXPECT_EQ(error.find("SECRETKEY"), std::string::npos) << error;
    EXPECT_EQ(error.find("SESSIONTOKEN"), std::string::npos) << error;
    return result;
  }

  std::string dir_;
  // Default-constructed; a test lowers a field, such as the credential_process timeout, before
  // calling load.
  varnelo::platform::http_limits::Limits limits_;
  // What the AWS and HTTP layers log, at every level.
  LogCapture logs_{{"varnelo::platform::aws", "varnelo::platform::http"}, "%+"};
};

aws::Client test_client(const std::string& endpoint, std::optional<std::string> token,
                        std::vector<long>* sleeps) {
  aws::Config config{aws::Credentials{"AKIDTEST", kSecret, std::move(token), "test"}, endpoint};
  aws::Client client = aws::client_new(std::move(config));
  // Each backoff delay is recorded in milliseconds instead of slept. The sleeps vector must
  // outlive the client.
  client.sleep = [sleeps](std::chrono::milliseconds delay) { sleeps->push_back(delay.count()); };
  return client;
}

// Sent as the request body; the signing test parses the recorded body and compares it with this
// value.
const nlohmann::json kCostRequest = {
    {"TimePeriod", {{"Start", "2025-01-06"}, {"End", "2025-01-13"}}},
    {"Granularity", "DAILY"},
    {"Metrics", {"UnblendedCost"}},
};

}  // namespace

// ---- Signature Version 4 through libcurl ----

TEST_F(AwsTest, LibcurlSignerReproducesTheDocumentedExample) {
  HttpServer server;
  http::Request request;
  // The URL reaches the local server, but the Host header set here is the one that is signed.
  // X-Amz-Date is fixed, so the signature is reproducible.
  request.url = server.url() + "/?Action=ListUsers&Version=2010-05-08";
  request.headers = {{"Host", "iam.amazonaws.com"},
                     {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"X-Amz-Date", "20150830T123600Z"}};
  // The first field is in libcurl's provider:provider:region:service form. Region and service
  // reappear in the Credential scope checked below.
  request.sigv4 = http::AwsSigV4{"aws:amz:us-east-1:iam", kExampleKeyId, kExampleSecret};
  http::Result result = http::send(request);
  ASSERT_TRUE(result.ok()) << result.error().message;

  RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  // The verifier the stand-in below relies on agrees with the documented value.
  auto auth = varnelo::test::sigv4_parse_authorization(got.header("Authorization").value_or(""));
  ASSERT_TRUE(auth);
  EXPECT_EQ(varnelo::test::sigv4_expected_signature(got, *auth, kExampleSecret),
            "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST_F(AwsTest, GetCostAndUsageIsASignedJson11PostWithTheSessionToken) {
  HttpServer server([](const RecordedRequest& r) {
    // Any request that does not verify against AKIDTEST and kSecret gets a 403 with a JSON error
    // body.
    if (!varnelo::test::sigv4_signed_correctly(r, "AKIDTEST", kSecret)) {
      return Reply(403, {{"Content-Type", "application/x-amz-json-1.1"}},
                   R"({"__type":"InvalidSignatureException","message":"bad signature"})");
    }
    return Reply(200, {{"Content-Type", "application/x-amz-json-1.1"}},
                 R"({"ResultsByTime":[{"TimePeriod":{"Start":"2025-01-06","End":"2025-01-07"}}]})");
  });
  std::vector<long> sleeps;
  aws::JsonResult result =
      aws::get_cost_and_usage(test_client(server.url(), kToken, &sleeps), kCostRequest);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ((*result)["ResultsByTime"][0]["TimePeriod"]["Start"], "2025-01-06");

  RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  // JSON 1.1 protocol: every call is a POST to "/", and X-Amz-Target names the operation.
  EXPECT_EQ(got.target, "/");
  EXPECT_EQ(got.header("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(got.header("X-Amz-Target"), "AWSInsightsIndexService.GetCostAndUsage");
  EXPECT_EQ(got.header("X-Amz-Security-Token"), kToken);
  EXPECT_EQ(nlohmann::json::parse(got.body), kCostRequest);
  auto auth = varnelo::test::sigv4_parse_authorization(got.header("Authorization").value_or(""));
  ASSERT_TRUE(auth);
  // The signed headers are lower-cased and sorted, and include the session token and the target,
  // so the server's check covers both.
  EXPECT_EQ(auth->signed_headers, "content-type;host;x-amz-date;x-amz-security-token;x-amz-target");
  // Success on the first attempt means no backoff.
  EXPECT_TRUE(sleeps.empty());

  // A wrong secret is caught by the stand-in's check.
  aws::Client wrong = test_client(server.url(), kToken, &sleeps);
  // The wrong secret makes the server answer 403. The error becomes "type: message", built from
  // the JSON body.
  wrong.config.credentials.secret_access_key = "SECRETKEY-wrong";
  EXPECT_EQ(aws::get_cost_and_usage(wrong, kCostRequest).error().message,
            "InvalidSignatureException: bad signature");
}

// ---- Errors and retries ----

TEST_F(AwsTest, ServiceErrorsBecomeTheErrorTextWithoutRetry) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // The first case shows a namespace before '#' in __type is dropped. The second takes the type
  // from x-amzn-ErrorType up to ':' and the message from "Message". The third, a non-JSON body,
  // falls back to the status text followed by the raw body.
  const Case cases[] = {
      {Reply(400, {},
             R"({"__type":"com.amazon.coral.service#ExpiredTokenException",)"
             R"("message":"The security token included in the request is expired"})"),
       "ExpiredTokenException: The security token included in the request is expired"},
      {Reply(400, {{"x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/"}},
             R"({"Message":"Start date is after end date"})"),
       "ValidationException: Start date is after end date"},
      {Reply(403, {}, "<html>denied</html>"), "AWS Cost Explorer answered 403 Forbidden: <html>denied</html>"},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const RecordedRequest&) { return c.reply; });
    std::vector<long> sleeps;
    aws::JsonResult result =
        aws::get_cost_and_usage(test_client(server.url(), std::nullopt, &sleeps), kCostRequest);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
    // Exactly one attempt and no sleep: these errors are not retried.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(sleeps.empty());
  }
}

TEST_F(AwsTest, ThrottlingAndServerErrorsAreRetriedWithBackoff) {
  std::atomic<int> calls{0};
  HttpServer server([&](const RecordedRequest&) {
    ++calls;
    // A ThrottlingException is retried even though it comes with status 400, just like the 503
    // that follows.
    if (calls == 1) return Reply(400, {}, R"({"__type":"ThrottlingException","message":"Rate exceeded"})");
    if (calls == 2) return Reply(503, {}, "");
    return Reply(200, {}, R"({"ResultsByTime":[]})");
  });
  std::vector<long> sleeps;
  aws::JsonResult result =
      aws::get_cost_and_usage(test_client(server.url(), std::nullopt, &sleeps), kCostRequest);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(server.request_count(), 3u);
  // Backoff starts at 100 ms and doubles: 100 before the second attempt, 200 before the third.
  EXPECT_EQ(sleeps, (std::vector<long>{100, 200}));

  // Still throttled after every retry: the last error is given.
  server.set_handler([](const RecordedRequest&) {
    return Reply(429, {}, R"({"__type":"LimitExceededException","message":"Too many calls"})");
  });
  // Reset the recorded requests so the next count covers only the new call.
  server.clear_requests();
  sleeps.clear();
  result = aws::get_cost_and_usage(test_client(server.url(), std::nullopt, &sleeps), kCostRequest);
  EXPECT_EQ(result.error().message, "LimitExceededException: Too many calls");
  // One attempt plus three retries, sleeping 100, 200 and 400 ms. The 429 error from the last
  // attempt is the one returned.
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(sleeps, (std::vector<long>{100, 200, 400}));
}

TEST_F(AwsTest, NetworkFailuresAndBadRepliesAreErrors) {
  HttpServer server([](const RecordedRequest& r) {
    // Only a body containing "close" drops the connection. kCostRequest contains no such text, so
    // it gets the non-JSON 200.
    if (r.body.find("close") != std::string::npos) return Reply::close_connection();
    return Reply(200, {}, "not json");
  });
  std::vector<long> sleeps;
  aws::Client client = test_client(server.url(), std::nullopt, &sleeps);
  EXPECT_EQ(aws::get_cost_and_usage(client, kCostRequest).error().message,
            "AWS Cost Explorer answered with a body that is not JSON");
  std::string closed = aws::get_cost_and_usage(client, {{"x", "close"}}).error().message;
  // rfind with position 0 is a prefix test: the transport error follows a fixed lead-in.
  EXPECT_EQ(closed.rfind("AWS Cost Explorer request failed: ", 0), 0u) << closed;

  // A session token that cannot be a header value is refused before anything is sent.
  server.clear_requests();
  // The CR LF makes the token invalid as a header value. The error names the header but never the
  // value, and no request is sent.
  aws::Client broken = test_client(server.url(), std::string(kToken) + "\r\nX: y", &sleeps);
  std::string refused = aws::get_cost_and_usage(broken, kCostRequest).error().message;
  EXPECT_NE(refused.find("X-Amz-Security-Token"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("SESSIONTOKEN"), std::string::npos) << refused;
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- Configuration ----

TEST_F(AwsTest, EndpointComesFromTheEnvironmentAndMustBeSafe) {
  // Both keys are needed, or load_config fails, as the last check shows.
  std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", "AKID"},
                                             {"AWS_SECRET_ACCESS_KEY", kSecret}};
  auto with = [&](std::map<std::string, std::string> extra) {
    // insert keeps entries already in extra; the key names never overlap with the endpoint
    // variables anyway.
    extra.insert(keys.begin(), keys.end());
    return aws::load_config(limits_, env(extra));
  };
  // With no endpoint variable set, the us-east-1 Cost Explorer endpoint is used.
  EXPECT_EQ(with({})->endpoint, "https://ce.us-east-1.amazonaws.com");
  EXPECT_EQ(with({{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}})->endpoint,
            "http://127.0.0.1:9");
  // The service-specific variable wins over AWS_ENDPOINT_URL.
  EXPECT_EQ(with({{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"},
                  {"AWS_ENDPOINT_URL_COST_EXPLORER", "https://ce.example.com"}})
                ->endpoint,
            "https://ce.example.com");
  // Plain http to a non-loopback host is refused by the same rule as check_base_url. The error is
  // prefixed with the variable's name.
  auto refused = with({{"AWS_ENDPOINT_URL_COST_EXPLORER", "http://ce.example.com"}});
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("AWS_ENDPOINT_URL_COST_EXPLORER: ", 0), 0u) << refused.error().message;
  EXPECT_FALSE(aws::load_config(limits_, env({})).has_value()) << "no credentials";
}

TEST_F(AwsTest, CredentialsFromTheEnvironment) {
  auto found = load({{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                     {"AWS_SECRET_ACCESS_KEY", kSecret},
                     {"AWS_SESSION_TOKEN", kToken}});
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->access_key_id, "AKIDENV");
  EXPECT_EQ(found->secret_access_key, kSecret);
  EXPECT_EQ(found->session_token, kToken);

  // The file is written only now, to show that the environment takes precedence over it when both
  // are present.
  write(".aws/credentials", std::string("[default]\naws_access_key_id = AKIDFILE\n"
                                   "aws_secret_access_key = ") + kSecret + "\n");
  EXPECT_EQ(load({{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", kSecret}})
                ->access_key_id,
            "AKIDENV")
      << "the environment comes first";
  // A key id without a secret is an error, with no fallback to the file.
  EXPECT_EQ(load({{"AWS_ACCESS_KEY_ID", "AKIDENV"}}).error().message,
            "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
  // Both variables are empty, so they are skipped and the file's default profile is used.
  EXPECT_EQ(load({{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}})
                ->access_key_id,
            "AKIDFILE")
      << "empty variables count as unset";
}

TEST_F(AwsTest, CredentialsFromProfiles) {
  // Covers comment lines, CR LF endings, '=' without spaces, and an inline "; comment" that must
  // be stripped from the value.
  write(".aws/credentials",
        std::string("# shared keys\n"
                    "[default]\n"
                    "aws_access_key_id = AKIDDEFAULT\n"
                    "aws_secret_access_key = ") + kSecret + "\n"
        "\n"
        "[work]\r\n"
        "aws_access_key_id=AKIDWORK   ; inline comment\r\n"
        "aws_secret_access_key=" + kSecret + "\r\n"
        "aws_session_token = " + kToken + "\r\n");
  // In the config file only "[profile name]" sections count as profiles; "[cfgonly]" is included
  // to prove that.
  write(".aws/config",
        std::string("[profile cfg]\n"
                    "region = eu-west-1\n"
                    "aws_access_key_id = AKIDCONFIG\n"
                    "aws_secret_access_key = ") + kSecret + "\n"
        "[cfgonly]\n"
        "aws_access_key_id = AKIDIGNORED\n"
        "aws_secret_access_key = x\n");

  // Without AWS_PROFILE, the "default" profile is read.
  EXPECT_EQ(load()->access_key_id, "AKIDDEFAULT");
  auto work = load({{"AWS_PROFILE", "work"}});
  ASSERT_TRUE(work.has_value()) << work.error().message;
  EXPECT_EQ(work->access_key_id, "AKIDWORK");
  EXPECT_EQ(work->secret_access_key, kSecret);
  EXPECT_EQ(work->session_token, kToken);
  // A profile missing from the credentials file is looked up in the config file.
  EXPECT_EQ(load({{"AWS_PROFILE", "cfg"}})->access_key_id, "AKIDCONFIG");

  // "[cfgonly]" in the config file is no profile: only "[profile cfgonly]" would be.
  auto missing = load({{"AWS_PROFILE", "cfgonly"}});
  EXPECT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("\"cfgonly\" (AWS_PROFILE) was not found"), std::string::npos)
      << missing.error().message;

  // Files named by the environment replace the default ones.
  std::string other = write("other-credentials", std::string("[default]\naws_access_key_id = "
                                                             "AKIDOTHER\naws_secret_access_key = ") +
                                                     kSecret + "\n");
  // The default credentials file still holds AKIDDEFAULT, so AKIDOTHER shows the named file
  // replaced it.
  EXPECT_EQ(load({{"AWS_SHARED_CREDENTIALS_FILE", other}})->access_key_id,
            "AKIDOTHER");
}

TEST_F(AwsTest, AProfileFileThatCannotBeReadIsAReadErrorNotAMissingProfile) {
  // Writing a file inside it creates the directory used as an unreadable path.
  write(".aws/folder/placeholder", "");
  const std::string folder = dir_ + "/.aws/folder";
  const struct {
    const char* variable;
    std::string path;
    std::string error;
  } cases[] = {
      // Reading a process's memory at offset 0 fails with EIO.
      {"AWS_SHARED_CREDENTIALS_FILE", "/proc/self/mem",
       "could not read the AWS credentials file \"/proc/self/mem\": Input/output error (os error 5)"},
      {"AWS_SHARED_CREDENTIALS_FILE", folder,
       "could not read the AWS credentials file \"" + folder + "\": Is a directory (os error 21)"},
      {"AWS_CONFIG_FILE", "/proc/self/mem",
       "could not read the AWS config file \"/proc/self/mem\": Input/output error (os error 5)"},
  };
  // The error text is the OS error message with its errno, and it names which file failed to read.
  for (const auto& c : cases) {
    auto result = load({{c.variable, c.path}});
    ASSERT_FALSE(result.has_value()) << c.variable << " " << c.path;
    EXPECT_EQ(result.error().message, c.error);
  }
  // A file that is not there is no error: the search goes on to the other file.
  write("config-only", std::string("[default]\naws_access_key_id = AKIDCFG\naws_secret_access_key = ") + kSecret + "\n");
  // The missing credentials file is skipped and the named config file supplies the keys.
  auto found = load({{"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/absent/credentials"},
                     {"AWS_CONFIG_FILE", dir_ + "/config-only"}});
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->access_key_id, "AKIDCFG");
}

TEST_F(AwsTest, CredentialsFromCredentialProcess) {
  std::string json = std::string(R"({"Version": 1, "AccessKeyId": "AKIDPROC", )") +
                     R"("SecretAccessKey": ")" + kSecret + R"(", "SessionToken": ")" + kToken +
                     R"(", "Expiration": "2099-01-01T00:00:00Z"})";
  // The commands run through a shell. The garbage profile prints the secret marker, so the checks
  // in load and TearDown prove that the output is not repeated in errors or logs.
  std::string config = write("config",
      "[profile proc]\n"
      "credential_process = printf '%s' '" + json + "'\n"
      "[profile failing]\n"
      "credential_process = sh -c 'exit 3'\n"
      "[profile garbage]\n"
      "credential_process = echo " + std::string(kSecret) + " is not json\n"
      "[profile v2]\n"
      "credential_process = echo '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"B\"}'\n"
      "[profile nosecret]\n"
      "credential_process = echo '{\"Version\": 1, \"AccessKeyId\": \"A\"}'\n");
  // Every profile here is read from the written config file alone.
  auto with_profile = [&](const std::string& profile) {
    return load({{"AWS_PROFILE", profile}, {"AWS_CONFIG_FILE", config}});
  };

  auto proc = with_profile("proc");
  ASSERT_TRUE(proc.has_value()) << proc.error().message;
  EXPECT_EQ(proc->access_key_id, "AKIDPROC");
  EXPECT_EQ(proc->secret_access_key, kSecret);
  EXPECT_EQ(proc->session_token, kToken);

  const std::pair<const char*, const char*> failures[] = {
      {"failing", "failed (exit status: 3)"},
      {"garbage", "did not print a JSON object"},
      {"v2", "did not print \"Version\": 1"},
      {"nosecret", "printed no SecretAccessKey"},
  };
  // Each error states the cause and also names the profile.
  for (const auto& [profile, error] : failures) {
    auto result = with_profile(profile);
    EXPECT_FALSE(result.has_value()) << profile;
    EXPECT_NE(result.error().message.find(error), std::string::npos) << result.error().message;
    EXPECT_NE(result.error().message.find(profile), std::string::npos) << result.error().message;
  }
}

TEST_F(AwsTest, ACredentialProcessThatNeverEndsIsEndedAtTheLimit) {
  // One second keeps the test short; the command below would otherwise run for 30.
  limits_.credential_process_timeout_seconds = 1;
  // exec makes sleep itself the process started for the command.
  std::string config = write("config", "[profile hangs]\ncredential_process = exec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto result = load({{"AWS_PROFILE", "hangs"}, {"AWS_CONFIG_FILE", config}});
  // Finishing well under the 30 s sleep shows the process was ended at the limit rather than
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "the credential_process of AWS profile \"hangs\" did not finish within 1 seconds and was ended "
            "(VARNELO_AWS_CREDENTIAL_PROCESS_TIMEOUT sets the limit)");
}

TEST_F(AwsTest, MissingOrUnsupportedCredentialsGiveAClearError) {
  // With no variables and no files, the single error lists everything that was searched. It also
  // mentions that other sources are not supported.
  auto nothing = load();
  EXPECT_FALSE(nothing.has_value());
  for (const char* part : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "\"default\"",
                           "/.aws/credentials", "/.aws/config", "not supported"}) {
    EXPECT_NE(nothing.error().message.find(part), std::string::npos) << part << " in " << nothing.error().message;
  }

  std::string config = write("config",
      "[profile sso]\nsso_session = corp\nsso_account_id = 1\n"
      "[profile role]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = default\n"
      "[profile empty]\nregion = us-east-1\n"
      "[profile half]\naws_access_key_id = AKIDHALF\n");
  // SSO and assumed-role profiles are refused as unsupported. A profile with neither keys nor a
  // process, or with only a key id, gets its own message.
  const std::pair<const char*, const char*> cases[] = {
      {"sso", "AWS IAM Identity Center (sso_session), which is not supported"},
      {"role", "an assumed role (role_arn), which is not supported"},
      {"empty", "profile \"empty\" has neither aws_access_key_id with aws_secret_access_key "
                "nor credential_process"},
      {"half", "has aws_access_key_id but no aws_secret_access_key"},
  };
  for (const auto& [profile, error] : cases) {
    auto result = load({{"AWS_PROFILE", profile}, {"AWS_CONFIG_FILE", config}});
    EXPECT_FALSE(result.has_value()) << profile;
    EXPECT_NE(result.error().message.find(error), std::string::npos) << result.error().message;
  }
}
