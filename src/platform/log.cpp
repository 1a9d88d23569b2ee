#include "platform/log.hpp"

#include <memory>
#include <string>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "platform/text.hpp"

namespace varnelo::platform::log {
namespace {

constexpr const char* kDefaultTarget = "varnelo";

// The record's text with control characters escaped: records carry text from the network and
// other programs (issue bodies, service messages), which must not drive the terminal.
class EscapedText final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& /*time*/, spdlog::memory_buf_t& dest) override {
    const std::string escaped = text::escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedText>(); }
};

}  // namespace

void init_from_env() {
  if (spdlog::get(kDefaultTarget)) return;
  auto logger = spdlog::stderr_color_mt(kDefaultTarget);
  spdlog::set_default_logger(logger);
  // The registry's formatter is given to every logger created later as well.
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<EscapedText>('*').set_pattern("[%Y-%m-%dT%H:%M:%S%z %^%l%$ %n] %*");
  spdlog::set_formatter(std::move(formatter));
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
