#pragma once
// Deployment settings: compiled-in defaults, each overridable by one VARNELO_... variable.

#include <string>

namespace varnelo::platform::settings {

// GitHub web host, used in the logged-in test and to read remote URLs (VARNELO_GITHUB_HOST).
std::string github_host();

// Web address of the GitHub CLI's home page, shown when gh is missing.
inline constexpr const char* kGithubCliUrl = "https://cli.github.com";

// Web address of GitHub's page on creating a fine-grained personal access token.
inline constexpr const char* kGithubTokenDocsUrl =
    "https://docs.github.com/en/authentication/keeping-your-account-and-data-secure/"
    "managing-your-personal-access-tokens#creating-a-fine-grained-personal-access-token";

// Reads an environment variable, falling back to the default when unset or empty.
std::string env_or(const char* name, const std::string& fallback);

}  // namespace varnelo::platform::settings
