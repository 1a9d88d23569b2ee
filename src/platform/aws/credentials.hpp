#pragma once
// AWS credentials found the standard way: the AWS_* environment variables, else one profile
// of the shared credentials and config files (static keys or credential_process). Single
// sign-on, assumed roles, web identity, container and instance metadata are not supported;
// a profile that relies on them gets an error saying so.

#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/expected.hpp"
#include "platform/http_limits.hpp"

namespace varnelo::platform::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;            // secret: never logged or shown
  std::optional<std::string> session_token; // secret: never logged or shown
  std::string source;                       // where they came from, for the logs
};

// The credentials, or an error that names what is missing; never holds a key.
using CredentialsResult = Expected<Credentials>;

// Looks for credentials in the environment given by `env` (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_PROFILE, AWS_SHARED_CREDENTIALS_FILE,
// AWS_CONFIG_FILE, HOME). A credential_process is run with `sh -c`, ended at
// `limits.credential_process_timeout_seconds`.
CredentialsResult load_credentials(const env::Lookup& env, const http_limits::Limits& limits);

}  // namespace varnelo::platform::aws
