/*
 * Readers of one parsed level, plus its diagnostic text. The readers look a key up in the level's
 * map or set and copy nothing back but the value. cli_debug has debug_level append the level's
 * values, then its present keys, then the chosen sub-command nested inside, one level after
 * another.
 */
#include "state/parsed_args.hpp"

#include "platform/text.hpp"

namespace varnelo::cli {
namespace {

// The secrets of the line are never shown, whatever the log filter.
constexpr const char* kMask = "***";

// Appends to `out` rather than returning, so each nested sub-command level lands inside its
// parent's text; the two secret keys are masked at every level.
void debug_level(const ParsedArgs& args, std::string& out) {
  out += "ParsedArgs { values: {";
  bool first = true;
  for (const auto& [key, value] : args.values) {
    // No separator before the first entry, ", " before each later one.
    out += first ? "" : ", ";
    first = false;
    out += platform::text::debug_quote(key) + ": ";
    out += key == "github_api_token" || key == "posthog_api_key" ? std::string(kMask)
                                                                  : platform::text::debug_quote(value);
  }
  out += "}, present: {";
  first = true;
  for (const std::string& key : args.present) {
    out += first ? "" : ", ";
    first = false;
    out += platform::text::debug_quote(key);
  }
  out += "}, subcommand: ";
  if (args.subcommand) {
    out += "Some((" + platform::text::debug_quote(args.subcommand_name) + ", ";
    debug_level(*args.subcommand, out);
    out += "))";
  } else {
    out += "None";
  }
  out += " }";
}

}  // namespace

std::optional<std::string> cli_value_of(const ParsedArgs& args, std::string_view key) {
  auto it = args.values.find(std::string(key));
  if (it == args.values.end()) return std::nullopt;
  return it->second;
}

bool cli_is_present(const ParsedArgs& args, std::string_view key) {
  return args.present.count(std::string(key)) > 0;
}

const ParsedArgs* cli_subcommand(const ParsedArgs& args, std::string* name_out) {
  if (!args.subcommand) return nullptr;
  // With no sub-command it returns before this, leaving `name_out` as it was.
  if (name_out != nullptr) *name_out = args.subcommand_name;
  return args.subcommand.get();
}

std::string cli_debug(const ParsedArgs& args) {
  std::string out;
  debug_level(args, out);
  return out;
}

}  // namespace varnelo::cli
