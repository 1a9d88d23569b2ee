#include "platform/settings.hpp"

#include <cstdlib>

namespace varnelo::platform::settings {

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return fallback;
  return value;
}

std::string github_host() { return env_or("VARNELO_GITHUB_HOST", "github.com"); }

}  // namespace varnelo::platform::settings
