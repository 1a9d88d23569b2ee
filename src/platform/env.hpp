#pragma once
// Environment variables read through one function type, so tests can hand in a table.

#include <functional>
#include <optional>
#include <string>

namespace varnelo::platform::env {

// Reads one environment variable; absent when it is not set (an empty value is given as set).
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
std::optional<std::string> process_lookup(const std::string& name);

// The variable's value, or absent when it is unset or empty.
std::optional<std::string> non_empty(const Lookup& lookup, const std::string& name);

}  // namespace varnelo::platform::env
