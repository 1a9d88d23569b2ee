/*
 * Reads environment variables. process_lookup wraps getenv and gives absent only for an unset
 * name, keeping empty values. non_empty also treats an empty value as absent, for any Lookup.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace varnelo::platform::env {

std::optional<std::string> process_lookup(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty(const Lookup& lookup, const std::string& name) {
  std::optional<std::string> value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace varnelo::platform::env
