#include "claude/claude.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace varnelo::utils::claude {

std::optional<std::string> claude_text_problem(std::string_view text, ClaudeTextUse use) {
  std::optional<std::string> control;
  if (use == ClaudeTextUse::line) {
    control = platform::text::first_control(text, true);
  } else {
    // A Windows line end is a line break too; a carriage return alone would overwrite a line.
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      unified += text[i];
    }
    control = platform::text::first_control(unified, false);
  }
  if (!control) return std::nullopt;
  return fmt::format("\"{}\" holds a control character ({})", claude_shown(text), *control);
}

}  // namespace varnelo::utils::claude
