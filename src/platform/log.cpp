#include "platform/log.hpp"

#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace varnelo::platform::log {
namespace {

constexpr const char* kDefaultTarget = "varnelo";

}  // namespace

void init_from_env() {
  if (spdlog::get(kDefaultTarget)) return;
  auto logger = spdlog::stderr_color_mt(kDefaultTarget);
  spdlog::set_default_logger(logger);
  // The registry's pattern is given to every logger created later as well.
  spdlog::set_pattern("[%Y-%m-%dT%H:%M:%S%z %^%l%$ %n] %v");
  // Only errors pass unless SPDLOG_LEVEL says otherwise.
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  // Tests and tools that skip the start-up still get the standard-error sink and filter.
  if (!spdlog::get(kDefaultTarget)) init_from_env();
  if (name == kDefaultTarget) return spdlog::get(kDefaultTarget);
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  try {
    spdlog::initialize_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile under the same name: use that one.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace varnelo::platform::log
