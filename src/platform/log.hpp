#pragma once
// One leveled logger per target ("varnelo", "varnelo::commit", ...), all writing to standard
// error. The level filter comes from SPDLOG_LEVEL; only errors pass when it is unset.

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace varnelo::platform::log {

// A record argument that is built only when the record is written (most are filtered out):
// `log->info("table {}", lazy([&] { return pretty(table); }))`.
template <typename F>
struct Lazy {
  F make;
};

template <typename F>
Lazy<F> lazy(F make) {
  return Lazy<F>{std::move(make)};
}

// Installs the default logger and reads the level filter from the environment.
void init_from_env();

// The logger of one target, created on first use with the shared standard-error sink.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace varnelo::platform::log

template <typename F>
struct fmt::formatter<varnelo::platform::log::Lazy<F>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const varnelo::platform::log::Lazy<F>& value, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", value.make());
  }
};
