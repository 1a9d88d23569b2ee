// The PostHog query address and client; the request itself is exercised end to end against a
// loopback server (tests/e2e/posthog_e2e_test.cpp).

#include "reports/queries.hpp"

#include <gtest/gtest.h>

namespace {

using namespace varnelo::utils::posthog::queries;

TEST(PosthogQueryUrl, ProjectIdStaysInItsPathSegment) {
  EXPECT_EQ(posthog_query_url("https://eu.posthog.com", "12345"), "https://eu.posthog.com/api/projects/12345/query/");
  EXPECT_EQ(posthog_query_url("https://eu.posthog.com", ""), "https://eu.posthog.com/api/projects//query/");
  EXPECT_EQ(posthog_query_url("https://eu.posthog.com", "@current"),
            "https://eu.posthog.com/api/projects/@current/query/");
  // Characters that would reach another path, a query or a fragment are encoded.
  EXPECT_EQ(posthog_query_url("http://127.0.0.1:9", "../1/x?y#z %"),
            "http://127.0.0.1:9/api/projects/%2E%2E%2F1%2Fx%3Fy%23z%20%25/query/");
}

TEST(PosthogClient, TakesHttpsOrLoopbackHttpOnly) {
  auto client = posthog_client_new("https://us.posthog.com/", {});
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_EQ(client->base_url, "https://us.posthog.com");
  EXPECT_TRUE(posthog_client_new("http://127.0.0.1:8000", {}).ok());
  for (const char* refused : {"http://eu.posthog.com", "eu.posthog.com", "ftp://eu.posthog.com", ""}) {
    auto bad = posthog_client_new(refused, {});
    EXPECT_FALSE(bad.ok()) << refused;
    EXPECT_EQ(bad.error().message.rfind("invalid base address", 0), 0u) << bad.error().message;
  }
}

}  // namespace
