/*
 * Builds the run's Settings from an environment lookup. Each field takes its variable's value, or
 * else the field of a default-built Settings. The two base addresses also lose their trailing
 * slashes.
 */
#include "state/settings.hpp"

#include "state/gh.hpp"

namespace varnelo::settings {
namespace {

using platform::env::Lookup;
using platform::http_limits::seconds_or;
using platform::http_limits::value_or;

// The paths appended to a base address start with "/".
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Settings settings_read(const Lookup& lookup) {
  // A Settings built from its member initialisers: its fields are the fallbacks below.
  const Settings defaults;
  Settings read;
  read.github_host = value_or(lookup, kGithubHostVar, defaults.github_host);
  read.github_api_url = without_trailing_slashes(value_or(lookup, kGithubApiUrlVar, defaults.github_api_url));
  read.posthog_url = without_trailing_slashes(value_or(lookup, kPosthogUrlVar, defaults.posthog_url));
  read.posthog_service_host = value_or(lookup, kPosthogServiceHostVar, defaults.posthog_service_host);
  read.posthog_web_app_host = value_or(lookup, kPosthogWebAppHostVar, defaults.posthog_web_app_host);
  read.posthog_staff_email_pattern =
      value_or(lookup, kPosthogStaffEmailPatternVar, defaults.posthog_staff_email_pattern);
  read.posthog_excluded_email_1 = value_or(lookup, kPosthogExcludedEmail1Var, defaults.posthog_excluded_email_1);
  read.posthog_excluded_email_2 = value_or(lookup, kPosthogExcludedEmail2Var, defaults.posthog_excluded_email_2);
  // The default is empty here, not a field of `defaults`.
  read.gh_host_variable = value_or(lookup, "GH_HOST", "");
  read.gh_timeout_seconds = seconds_or(lookup, gh::kGhTimeoutVar, defaults.gh_timeout_seconds);
  read.gh_auth_timeout_seconds = seconds_or(lookup, gh::kGhAuthTimeoutVar, defaults.gh_auth_timeout_seconds);
  // The limits come from their own reader, which gets the lookup but no defaults.
  read.limits = platform::http_limits::read_limits(lookup);
  return read;
}

}  // namespace varnelo::settings
