// The settings of one run as read from an environment lookup.

#include "state/settings.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace settings = varnelo::settings;
using Values = std::map<std::string, std::string>;

varnelo::platform::env::Lookup lookup_of(Values values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

settings::Settings read(Values values) { return settings::settings_read(lookup_of(std::move(values))); }

TEST(SettingsRead, TextsTakeTheirValueAndEmptyOrUnsetGivesTheDefault) {
  struct Case {
    const char* variable;
    std::string settings::Settings::*field;
    const char* fallback;
  };
  const Case cases[] = {
      {"VARNELO_GITHUB_HOST", &settings::Settings::github_host, "github.com"},
      {"VARNELO_GITHUB_API_URL", &settings::Settings::github_api_url, "https://api.github.com"},
      {"VARNELO_POSTHOG_URL", &settings::Settings::posthog_url, "https://eu.posthog.com"},
      {"VARNELO_POSTHOG_SERVICE_HOST", &settings::Settings::posthog_service_host, "pellory.koltworks.com"},
      {"VARNELO_POSTHOG_WEB_APP_HOST", &settings::Settings::posthog_web_app_host, "app.koltworks.com"},
      {"VARNELO_POSTHOG_STAFF_EMAIL_PATTERN", &settings::Settings::posthog_staff_email_pattern, "@koltworks[.]com$"},
      {"VARNELO_POSTHOG_EXCLUDED_EMAIL_1", &settings::Settings::posthog_excluded_email_1, "qa@koltworks.com"},
      {"VARNELO_POSTHOG_EXCLUDED_EMAIL_2", &settings::Settings::posthog_excluded_email_2, "demo@koltworks.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(read({}).*c.field, c.fallback);
    EXPECT_EQ(read({{c.variable, ""}}).*c.field, c.fallback);
    EXPECT_EQ(read({{c.variable, "x.example.test"}}).*c.field, "x.example.test");
  }
  // Each variable sets its own setting only.
  const settings::Settings one = read({{"VARNELO_POSTHOG_WEB_APP_HOST", "web.example.test"}});
  EXPECT_EQ(one.posthog_service_host, "pellory.koltworks.com");
  EXPECT_EQ(one.github_host, "github.com");
}

// The paths appended to the base addresses start with "/"; other settings keep their slashes.
TEST(SettingsRead, BaseAddressesLoseTheirTrailingSlashes) {
  const settings::Settings read_in = read({{"VARNELO_GITHUB_API_URL", "http://127.0.0.1:8123/api//"},
                                           {"VARNELO_POSTHOG_URL", "http://127.0.0.1:8124/"},
                                           {"VARNELO_GITHUB_HOST", "git.example.test/"}});
  EXPECT_EQ(read_in.github_api_url, "http://127.0.0.1:8123/api");
  EXPECT_EQ(read_in.posthog_url, "http://127.0.0.1:8124");
  EXPECT_EQ(read_in.github_host, "git.example.test/");
  // Nothing but slashes leaves nothing, which the callers' address check refuses.
  EXPECT_EQ(read({{"VARNELO_POSTHOG_URL", "///"}}).posthog_url, "");
}

// gh's limits follow the rule of the platform's (platform_http_limits_test), each with its own
// default; the platform's are read along.
TEST(SettingsRead, GhTimeLimitsAreWholeSecondsFrom1To3600ElseTheDefault) {
  struct Case {
    std::optional<std::string> value;  // absent: unset
    long read_limit;                   // VARNELO_GH_TIMEOUT set to value
    long auth_limit;                   // VARNELO_GH_AUTH_TIMEOUT set to value
  };
  const Case cases[] = {
      {std::nullopt, 300, 30}, {"", 300, 30},     {"1", 1, 1},        {"3600", 3600, 3600}, {"45", 45, 45},
      {"0", 300, 30},          {"3601", 300, 30}, {"-5", 300, 30},    {"+5", 300, 30},      {" 5", 300, 30},
      {"5 ", 300, 30},         {"5s", 300, 30},   {"1.5", 300, 30},   {"99999999999999999999", 300, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Values both;
    if (c.value) both = {{"VARNELO_GH_TIMEOUT", *c.value}, {"VARNELO_GH_AUTH_TIMEOUT", *c.value}};
    const settings::Settings read_in = read(both);
    EXPECT_EQ(read_in.gh_timeout_seconds, c.read_limit);
    EXPECT_EQ(read_in.gh_auth_timeout_seconds, c.auth_limit);
  }
  // Each variable sets its own limit only.
  const settings::Settings one = read({{"VARNELO_GH_TIMEOUT", "7"}, {"VARNELO_HTTP_STALL_TIMEOUT", "8"}});
  EXPECT_EQ(one.gh_timeout_seconds, 7);
  EXPECT_EQ(one.gh_auth_timeout_seconds, 30);
  EXPECT_EQ(one.limits.stall_timeout_seconds, 8);
  EXPECT_EQ(one.limits.total_timeout_seconds, 300);
}

}  // namespace
