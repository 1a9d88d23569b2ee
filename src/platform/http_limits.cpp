#include "platform/http_limits.hpp"

#include <charconv>
#include <cstdlib>

namespace varnelo::platform::http_limits {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return fallback;
  return value;
}

long seconds_from_env(const char* name, long fallback) {
  const std::string text = env_or(name, "");
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > 3600) {
    return fallback;
  }
  return value;
}

long http_connect_timeout_seconds() { return seconds_from_env(kHttpConnectTimeoutVar, 30); }
long http_stall_timeout_seconds() { return seconds_from_env(kHttpStallTimeoutVar, 60); }
long http_total_timeout_seconds() { return seconds_from_env(kHttpTotalTimeoutVar, 300); }
long credential_process_timeout_seconds() { return seconds_from_env(kCredentialProcessTimeoutVar, 60); }

}  // namespace varnelo::platform::http_limits
