#pragma once
// Settings of the platform layers themselves: compiled-in defaults, each overridable by one
// environment variable.

#include <string>

namespace varnelo::platform::http_limits {

// Limits of every HTTP request, in whole seconds: the connection (TLS included) must stand
// within the connect time-out (VARNELO_HTTP_CONNECT_TIMEOUT, default 30), and a transfer
// during which less than one byte a second arrives for the stall limit is abandoned
// (VARNELO_HTTP_STALL_TIMEOUT, default 60), and a request that has not got its whole reply
// within the total limit is abandoned (VARNELO_HTTP_TOTAL_TIMEOUT, default 300), so a server
// that trickles a few bytes a second cannot hold a run forever. A value that is not a whole
// number from 1 to 3600 gives the default.
inline constexpr const char* kHttpConnectTimeoutVar = "VARNELO_HTTP_CONNECT_TIMEOUT";
inline constexpr const char* kHttpStallTimeoutVar = "VARNELO_HTTP_STALL_TIMEOUT";
inline constexpr const char* kHttpTotalTimeoutVar = "VARNELO_HTTP_TOTAL_TIMEOUT";
long http_connect_timeout_seconds();
long http_stall_timeout_seconds();
long http_total_timeout_seconds();

// Whole seconds an AWS `credential_process` may run before it is ended and the AWS step fails
// (VARNELO_AWS_CREDENTIAL_PROCESS_TIMEOUT, default 60; same rule for bad values).
inline constexpr const char* kCredentialProcessTimeoutVar = "VARNELO_AWS_CREDENTIAL_PROCESS_TIMEOUT";
long credential_process_timeout_seconds();

// Reads an environment variable, falling back to the default when unset or empty.
std::string env_or(const char* name, const std::string& fallback);

// Whole seconds from an environment variable: a whole number from 1 to 3600, else `fallback`
// (unset, empty, out of range, signs, blanks or units all give it).
long seconds_from_env(const char* name, long fallback);

}  // namespace varnelo::platform::http_limits
