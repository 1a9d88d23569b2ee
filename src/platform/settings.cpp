/*
 * Reads deployment settings from environment variables, each with a compiled-in default. env_or
 * treats an unset or empty variable as absent, and the other functions build on it: the timeouts
 * parse and range-check the text, and the two URL getters strip trailing slashes.
 */
#include "platform/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace varnelo::platform::settings {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return fallback;
  return value;
}

namespace {

// Only a whole decimal number from 1 to 3600 is kept. Anything else falls back: empty text, a
// leading sign or space, trailing characters, zero or more than 3600. For example, "90" gives 90,
// while "90s", "0" and "4000" give the fallback.
long seconds_or(const char* name, long fallback) {
  const std::string text = env_or(name, "");
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > 3600) {
    return fallback;
  }
  return value;
}

}  // namespace

// These defaults of 30 and 60 seconds apply whenever the variable is unset or rejected by
// seconds_or.
long http_connect_timeout_seconds() { return seconds_or(kHttpConnectTimeoutVar, 30); }
long http_stall_timeout_seconds() { return seconds_or(kHttpStallTimeoutVar, 60); }

std::string github_host() { return env_or("VARNELO_GITHUB_HOST", "github.com"); }

std::string github_api_url() {
  std::string url = env_or("VARNELO_GITHUB_API_URL", "https://api.github.com");
  // The paths appended to it start with "/".
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string posthog_url() {
  std::string url = env_or(kPosthogUrlVar, "https://eu.posthog.com");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string posthog_service_host() { return env_or(kPosthogServiceHostVar, "pellory.koltworks.com"); }
std::string posthog_web_app_host() { return env_or(kPosthogWebAppHostVar, "app.koltworks.com"); }
std::string posthog_staff_email_pattern() { return env_or(kPosthogStaffEmailPatternVar, "@koltworks[.]com$"); }
std::string posthog_excluded_email_1() { return env_or(kPosthogExcludedEmail1Var, "qa@koltworks.com"); }
std::string posthog_excluded_email_2() { return env_or(kPosthogExcludedEmail2Var, "demo@koltworks.com"); }

}  // namespace varnelo::platform::settings
