#pragma once
// Settings of the platform layers themselves: compiled-in defaults, each overridable by one
// environment variable, read once at start-up (read_limits) and handed to each request.

#include <string>

#include "platform/env.hpp"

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

// Whole seconds an AWS `credential_process` may run before it is ended and the AWS step fails
// (VARNELO_AWS_CREDENTIAL_PROCESS_TIMEOUT, default 60; same rule for bad values).
inline constexpr const char* kCredentialProcessTimeoutVar = "VARNELO_AWS_CREDENTIAL_PROCESS_TIMEOUT";

// The limits above; the defaults stand for unset variables.
struct Limits {
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 60;
  long total_timeout_seconds = 300;
  long credential_process_timeout_seconds = 60;
};

// The variable's value, or `fallback` when it is unset or empty.
std::string value_or(const env::Lookup& lookup, const char* name, const std::string& fallback);

// Whole seconds from a variable: a whole number from 1 to 3600, else `fallback` (unset,
// empty, out of range, signs, blanks or units all give it).
long seconds_or(const env::Lookup& lookup, const char* name, long fallback);

// The four limits from their variables.
Limits read_limits(const env::Lookup& lookup);

}  // namespace varnelo::platform::http_limits
