#include "platform/prompt_editor.hpp"


#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/progress_bars.hpp"
#include "platform/prompt_frame.hpp"
#include "platform/terminal_session.hpp"
#include "platform/text.hpp"

namespace varnelo::platform::prompt {

namespace {

using detail::help_line;
using detail::kAskPrefix;
using detail::Session;
using progress_bars::display_width;

// Why a finished editor run failed, or nothing when it succeeded. The shell's statuses 127
// and 126 mean the line named no program it could run.
std::optional<std::string> editor_failure(const std::string& line, const process::Output& output) {
  if (output.success()) return std::nullopt;
  if (output.exit_code == 127 || output.exit_code == 126) {
    return fmt::format("Failed to start the editor {}: {} ({})", text::debug_quote(line),
                       output.exit_code == 127 ? "command not found" : "command not executable",
                       process::describe_status(output));
  }
  return fmt::format("The editor {} ended with {}", text::debug_quote(line), process::describe_status(output));
}

// Runs the editor on a temporary file holding `start_text` and gives what was saved.
Answer<std::string> edit_text(const std::string& editor, const std::string& start_text) {
  files::TempFile file;
  if (const auto created = file.create(dirs::temp_dir(), "edit-", ".txt"); !created) {
    return failed<std::string>(io_error("Creating the temporary file", created.error().number));
  }
  if (const auto written = file.write(start_text); !written) {
    return failed<std::string>(io_error("Writing the temporary file", written.error().number));
  }
  const process::Result result = process::run_sharing_console(detail::editor_command(editor, file.path()));
  if (!result) {
    const std::string message =
        fmt::format("Failed to start the editor {}: {}", text::debug_quote(editor), result.error().message);
    return failed<std::string>(error_of(Failure::io_error, message));
  }
  if (auto message = editor_failure(editor, *result)) return failed<std::string>(error_of(Failure::io_error, *message));
  // Read by name: many editors save by writing a new file over the old name.
  // A read that fails part-way (or a folder left at the name) is a failure, never a text cut short.
  auto saved = files::read_file(file.path());
  if (!saved) return failed<std::string>(error_of(Failure::io_error, "Reading the edited file failed"));
  return Answer<std::string>{text::decode_lossy(*saved), {}};
}

detail::Frame editor_frame(const EditorOptions& options, const std::string& editor_name) {
  detail::Frame frame;
  frame.lines.push_back(fmt::format("{}{} \x1b[36m[(e) or (enter) to open {}, (esc) to cancel]\x1b[0m", kAskPrefix,
                                    options.question, editor_name));
  frame.cursor_column = display_width(frame.lines.front());
  if (!options.help.empty()) frame.lines.push_back(help_line(options.help));
  return frame;
}

// Waits for the key that opens the editor; absent with `error` set otherwise.
bool wait_for_open_key(Session& session, Error& error) {
  for (;;) {
    const auto key = session.next_key(error);
    if (!key) return false;
    switch (key->kind) {
      case detail::KeyKind::escape: error = error_of(Failure::cancelled); return false;
      case detail::KeyKind::interrupt: error = error_of(Failure::interrupted); return false;
      case detail::KeyKind::enter: return true;
      case detail::KeyKind::character:
        if (key->text == "e" || key->text == "E") return true;
        break;
      default: break;
    }
  }
}

}  // namespace

Answer<std::string> editor(const EditorOptions& options) {
  const std::string line = detail::editor_line(env::process_lookup("VISUAL"), env::process_lookup("EDITOR"));
  detail::Session session;
  if (auto opened = session.open(); !opened) return failed<std::string>(opened.error());
  session.draw(editor_frame(options, detail::editor_name(line)));
  Error error;
  if (!wait_for_open_key(session, error)) {
    session.finish(detail::answered_line(options.question, detail::failure_echo(error.kind)));
    return failed<std::string>(error);
  }
  session.clear();
  session.leave_raw_mode();  // the editor needs the terminal as the user normally has it
  auto answer = edit_text(line, options.start_text.value_or(""));
  session.finish(detail::answered_line(options.question, answer ? "<received>" : ""));
  return answer;
}

namespace detail {

std::string editor_line(const std::optional<std::string>& visual, const std::optional<std::string>& editor) {
  for (const auto* setting : {&visual, &editor}) {
    // A blank line would leave only "$@": the shell would run the file itself.
    if (*setting && (*setting)->find_first_not_of(" \t\n\r") != std::string::npos) return **setting;
  }
  return "vi";
}

std::string editor_name(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\n\r";
  std::string word;
  char quote = 0;
  for (std::size_t i = line.find_first_not_of(kBlanks); i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
      continue;
    }
    // Outside quotes a backslash keeps any next character; inside double quotes only these.
    if (c == '\\' && i + 1 < line.size() &&
        (quote == 0 || std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos)) {
      word += line[++i];
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      else word += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (kBlanks.find(c) != std::string_view::npos) break;
    word += c;
  }
  const auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

process::Command editor_command(const std::string& line, const std::string& file) {
  // The line is the user's own setting, read by the shell on purpose; the file goes in as "$1".
  process::Command command = process::shell(line + " \"$@\"");
  command.args.push_back(line);  // $0, which sh names in its own error messages
  command.args.push_back(file);
  command.stdin_mode = process::Stream::inherit;
  command.stdout_mode = process::Stream::inherit;
  command.stderr_mode = process::Stream::inherit;
  return command;
}

}  // namespace detail

}  // namespace varnelo::platform::prompt
