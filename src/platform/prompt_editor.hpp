#pragma once
// The pieces of the external-editor prompt (prompt::editor) that are tested on their own.

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace varnelo::platform::prompt::detail {

// The editor setting from the values of VISUAL and EDITOR (empty or blank ones skipped),
// unchanged, else "vi".
std::string editor_line(const std::optional<std::string>& visual, const std::optional<std::string>& editor);

// The name of the program an editor line starts, for the question: its first word as the
// shell reads quotes and backslashes, without the folders ("ed" for "/path/my\ eds/ed -x").
std::string editor_name(std::string_view line);

// The child that runs the editor line on `file`: sh -c '<line> "$@"' <line> <file>, so the
// shell reads the line and the file stays one argument whatever it holds. It shares the
// terminal: every stream is inherited.
process::Command editor_command(const std::string& line, const std::string& file);

}  // namespace varnelo::platform::prompt::detail
