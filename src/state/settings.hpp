#pragma once
// Product settings: compiled-in defaults, each overridable by one VARNELO_... variable.
// It writes no log records.

#include <string>

namespace varnelo::settings {

// GitHub web host, used in the logged-in test and to read remote URLs (VARNELO_GITHUB_HOST).
std::string github_host();

// Base address of the GitHub REST API, without a trailing slash (VARNELO_GITHUB_API_URL).
// Requests check it (https, or http for a loopback host) before the token is sent.
std::string github_api_url();

// The GitHub organisation whose projects the project picker lists and `progress` searches.
inline constexpr const char* kGithubOrganisation = "koltworks";

// Web address of the GitHub CLI's home page, shown when gh is missing.
inline constexpr const char* kGithubCliUrl = "https://cli.github.com";

// Web address of GitHub's page on creating a fine-grained personal access token.
inline constexpr const char* kGithubTokenDocsUrl =
    "https://docs.github.com/en/authentication/keeping-your-account-and-data-secure/"
    "managing-your-personal-access-tokens#creating-a-fine-grained-personal-access-token";

// The PostHog region's scheme and host, without a trailing slash (VARNELO_POSTHOG_URL,
// default https://eu.posthog.com). Callers check it with http::check_base_url.
inline constexpr const char* kPosthogUrlVar = "VARNELO_POSTHOG_URL";
std::string posthog_url();

// Values the PostHog queries insert as they stand (see posthog.hpp for the characters they
// may not hold): the service host counted by the service report, the client web app host
// counted by the staff and external reports, the regular expression of the staff's e-mail
// addresses (a literal dot written "[.]"), and two e-mail addresses no report counts.
inline constexpr const char* kPosthogServiceHostVar = "VARNELO_POSTHOG_SERVICE_HOST";
inline constexpr const char* kPosthogWebAppHostVar = "VARNELO_POSTHOG_WEB_APP_HOST";
inline constexpr const char* kPosthogStaffEmailPatternVar = "VARNELO_POSTHOG_STAFF_EMAIL_PATTERN";
inline constexpr const char* kPosthogExcludedEmail1Var = "VARNELO_POSTHOG_EXCLUDED_EMAIL_1";
inline constexpr const char* kPosthogExcludedEmail2Var = "VARNELO_POSTHOG_EXCLUDED_EMAIL_2";
std::string posthog_service_host();
std::string posthog_web_app_host();
std::string posthog_staff_email_pattern();
std::string posthog_excluded_email_1();
std::string posthog_excluded_email_2();

}  // namespace varnelo::settings
