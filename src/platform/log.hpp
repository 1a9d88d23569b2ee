#pragma once
// One leveled logger per target ("varnelo", "varnelo::commit", ...), all writing to standard
// error. The level filter comes from SPDLOG_LEVEL; only errors pass when it is unset.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace varnelo::platform::log {

// Installs the default logger and reads the level filter from the environment.
void init_from_env();

// The logger of one target, created on first use with the shared standard-error sink.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace varnelo::platform::log
