#pragma once
// Product settings: compiled-in defaults, each overridable by one VARNELO_... variable. main
// reads them once at start-up (settings_read) and hands them down; nothing else reads the
// environment for them.
// It writes no log records.

#include <string>

#include "platform/env.hpp"
#include "platform/http_limits.hpp"

namespace varnelo::settings {

// The GitHub organisation whose projects the project picker lists and `progress` searches.
inline constexpr const char* kGithubOrganisation = "koltworks";

// Web address of the GitHub CLI's home page, shown when gh is missing.
inline constexpr const char* kGithubCliUrl = "https://cli.github.com";

// Web address of GitHub's page on creating a fine-grained personal access token.
inline constexpr const char* kGithubTokenDocsUrl =
    "https://docs.github.com/en/authentication/keeping-your-account-and-data-secure/"
    "managing-your-personal-access-tokens#creating-a-fine-grained-personal-access-token";

inline constexpr const char* kGithubHostVar = "VARNELO_GITHUB_HOST";
inline constexpr const char* kGithubApiUrlVar = "VARNELO_GITHUB_API_URL";
inline constexpr const char* kPosthogUrlVar = "VARNELO_POSTHOG_URL";
inline constexpr const char* kPosthogServiceHostVar = "VARNELO_POSTHOG_SERVICE_HOST";
inline constexpr const char* kPosthogWebAppHostVar = "VARNELO_POSTHOG_WEB_APP_HOST";
inline constexpr const char* kPosthogStaffEmailPatternVar = "VARNELO_POSTHOG_STAFF_EMAIL_PATTERN";
inline constexpr const char* kPosthogExcludedEmail1Var = "VARNELO_POSTHOG_EXCLUDED_EMAIL_1";
inline constexpr const char* kPosthogExcludedEmail2Var = "VARNELO_POSTHOG_EXCLUDED_EMAIL_2";

// Every setting of one run. An unset or empty variable gives the default shown.
struct Settings {
  // GitHub web host, used in the logged-in test and to read remote URLs (VARNELO_GITHUB_HOST).
  std::string github_host = "github.com";
  // Base address of the GitHub REST API, without a trailing slash (VARNELO_GITHUB_API_URL).
  // Requests check it (https, or http for a loopback host) before the token is sent.
  std::string github_api_url = "https://api.github.com";
  // The PostHog region's scheme and host, without a trailing slash (VARNELO_POSTHOG_URL).
  // Callers check it with http::check_base_url.
  std::string posthog_url = "https://eu.posthog.com";
  // Values the PostHog queries insert as they stand (see posthog.hpp for the characters they
  // may not hold): the service host counted by the service report, the client web app host
  // counted by the staff and external reports, the regular expression of the staff's e-mail
  // addresses (a literal dot written "[.]"), and two e-mail addresses no report counts.
  std::string posthog_service_host = "pellory.koltworks.com";
  std::string posthog_web_app_host = "app.koltworks.com";
  std::string posthog_staff_email_pattern = "@koltworks[.]com$";
  std::string posthog_excluded_email_1 = "qa@koltworks.com";
  std::string posthog_excluded_email_2 = "demo@koltworks.com";
  // The host gh itself is pointed at (GH_HOST, empty when unset): it decides which GitHub
  // answers a search, so the closed-issue cache is keyed on it.
  std::string gh_host_variable = {};
  // Time limits of gh (see state/gh.hpp: VARNELO_GH_TIMEOUT, VARNELO_GH_AUTH_TIMEOUT).
  long gh_timeout_seconds = 300;
  long gh_auth_timeout_seconds = 30;
  // The platform's own HTTP and credential_process limits.
  platform::http_limits::Limits limits = {};
};

// Every setting from `lookup` (the process environment in main, a table in tests).
Settings settings_read(const platform::env::Lookup& lookup);

}  // namespace varnelo::settings
