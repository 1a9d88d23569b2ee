/*
 * Reads the four time limits from environment variables: read_limits asks seconds_or for each,
 * which keeps a value only when all of its text parses as a whole number from 1 to 3600, else the
 * Limits default stands.
 */
#include "platform/http_limits.hpp"

#include <charconv>
#include <utility>

namespace varnelo::platform::http_limits {

std::string value_or(const env::Lookup& lookup, const char* name, const std::string& fallback) {
  std::optional<std::string> value = lookup(name);
  if (!value || value->empty()) return fallback;
  return std::move(*value);
}

long seconds_or(const env::Lookup& lookup, const char* name, long fallback) {
  const std::string text = value_or(lookup, name, "");
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes "-5" and leaves the range to reject it; "+5", " 5" and "5s" fail on error or
  // end; an overflowing value fails on error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > 3600) {
    return fallback;
  }
  return value;
}

Limits read_limits(const env::Lookup& lookup) {
  const Limits defaults;
  return {
      .connect_timeout_seconds = seconds_or(lookup, kHttpConnectTimeoutVar, defaults.connect_timeout_seconds),
      .stall_timeout_seconds = seconds_or(lookup, kHttpStallTimeoutVar, defaults.stall_timeout_seconds),
      .total_timeout_seconds = seconds_or(lookup, kHttpTotalTimeoutVar, defaults.total_timeout_seconds),
      .credential_process_timeout_seconds =
          seconds_or(lookup, kCredentialProcessTimeoutVar, defaults.credential_process_timeout_seconds),
  };
}

}  // namespace varnelo::platform::http_limits
