#include "state/settings.hpp"

#include "platform/http_limits.hpp"

namespace varnelo::settings {

using platform::http_limits::env_or;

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

}  // namespace varnelo::settings
