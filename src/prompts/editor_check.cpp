/*
 * Checks at first run that the editor prompt has an editor to start. sh expands
 * ${VISUAL:-$EDITOR}, and the setup instructions are always printed first. With no editor the run
 * ends with status 0; otherwise the user confirms the editor shown. A yes returns, a no prints the
 * reconfigure note and exits 0, and a failed question exits 1. Output goes through one
 * BufferedWriter, which is flushed before each prompt and each exit.
 */
#include "prompts/prompts.hpp"

#include <optional>
#include <string>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"

namespace varnelo::prompts {

// ---------------------------------------------------------------------------------------------
// First-run editor check

namespace {

// Shared by both paths that exit with status 0.
constexpr std::string_view kConfigureEditor =
    "Please configure your editor to use multi-line text. You can do this by following the "
    "instructions above and rerun the tool afterwards.\n";

// The editor the editor prompt will start: $VISUAL, else $EDITOR (empty ones skipped), as
// the shell expands them; nothing when sh fails.
std::optional<std::string> echo_editor() {
  // VISUAL is used unless it is unset or empty: with VISUAL="" and EDITOR=vim the output is "vim".
  auto result = platform::process::run(platform::process::shell("echo \"${VISUAL:-$EDITOR}\""));
  // A shell that fails to start or exits nonzero gives nothing; empty output instead means neither
  // variable is set.
  if (!result || !result->success()) return std::nullopt;
  // The trim removes the newline that echo appends.
  return platform::text::trim(platform::text::decode_lossy(result->stdout_bytes));
}

std::string editor_instructions() {
  const std::string_view green = platform::console::kGreen;
  std::string out;
  out += "\n";
  out += platform::console::kYellow;
  out += "In order to use multi-line text, we need the $EDITOR in the $PATH.";
  out += platform::console::kBoldReset;
  out += "\n\n";
  out += "If you want to use VSCode, do the following:\n1. Open ";
  out += green;
  out += "VSCode";
  out += platform::console::kBoldReset;
  out += ";\n2. Navigate to the Command Pallete and select ";
  out += green;
  out += "`Shell Command: Install \u2018code\u2019 command in PATH`";
  out += platform::console::kBoldReset;
  out += "\n3. Add ";
  out += green;
  out += "`code`";
  out += platform::console::kBoldReset;
  out += " as an editor: in your shell profile (tipically `~/.bashrc` , `~/.bash_profile` or ` ~/.zshrc`), add ";
  out += green;
  out += "`export EDITOR=\"code\"`";
  out += platform::console::kBoldReset;
  out += "\n";
  return out;
}

}  // namespace

void prompts_check_editor() {
  namespace console = platform::console;
  namespace prompt = platform::prompt;
  console::BufferedWriter out;
  const std::optional<std::string> editor = echo_editor();
  platform::log::get("varnelo::prompts")->info("Editor echo: {}", platform::text::debug_optional(editor));

  out.write(editor_instructions());
  out.write("\n");
  out.flush();

  // A failed shell and an empty expansion are treated alike: the run ends with status 0, not as an
  // error.
  if (!editor || editor->empty()) {
    out.write(console::kRed);
    out.write("No editor found in the $PATH.");
    out.write(platform::console::kBoldReset);
    out.write("\n\n");
    out.write(kConfigureEditor);
    out.flush();
    console::exit_with(0);
  }

  out.print("Found an editor in the $PATH: {}\n", *editor);
  out.flush();
  const auto answer = prompt::confirm(prompt::ConfirmOptions{"Do you want to use this editor?", std::nullopt, {}});
  // A question that could not be asked or got no answer ends with status 1.
  if (!answer.value) console::exit_with(1);
  if (*answer.value) return;
  out.write(kConfigureEditor);
  out.flush();
  // Declining the editor exits with status 0 after the reconfigure note.
  console::exit_with(0);
}

}  // namespace varnelo::prompts
