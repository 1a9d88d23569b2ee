/*
 * Tests how the external editor is chosen and started: editor_line takes the first non-blank of
 * its two candidate lines, falls back to vi, and returns the line untrimmed; editor_name gets the
 * program's base name by undoing shell quoting and escapes; and editor_command runs the line
 * through sh -c, with the file path as a separate positional argument.
 */
#include "platform/prompt_editor.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace prompt = varnelo::platform::prompt;

TEST(PromptEditor, EditorLineFromTheEnvironment) {
  using prompt::detail::editor_line;
  EXPECT_EQ(editor_line("code --wait", "nano"), "code --wait");
  EXPECT_EQ(editor_line(std::nullopt, "nano"), "nano");
  EXPECT_EQ(editor_line("", "nano -w"), "nano -w");
  EXPECT_EQ(editor_line(" \t", "nano"), "nano");
  EXPECT_EQ(editor_line("   ", std::nullopt), "vi");
  EXPECT_EQ(editor_line(std::nullopt, std::nullopt), "vi");
  EXPECT_EQ(editor_line(" /path/my\\ eds/ed ", std::nullopt), " /path/my\\ eds/ed ");  // as the shell gets it
}

TEST(PromptEditor, NameOfTheProgramAnEditorLineStarts) {
  const std::pair<std::string, std::string> cases[] = {
      {"vi", "vi"},
      {"code --wait", "code"},
      {"  /usr/bin/nano -w", "nano"},
      {"/path/my\\ eds/ed -x", "ed"},
      {"'/Applications/Sublime Text.app/subl' -w", "subl"},
      {"\"/opt/my \\\"eds\\\"/vim\" -c 'set tw=72'", "vim"},
      {"C:\\\\tools\\\\ed", "C:\\tools\\ed"},
  };
  // Quotes and backslashes are removed as a shell would remove them, then the part up to the last
  // slash is dropped; in the last case the doubled backslashes become single ones and no slash is
  // left.
  for (const auto& [line, name] : cases) EXPECT_EQ(prompt::detail::editor_name(line), name) << line;
}

// The shell reads the line, and the file reaches the editor as one argument of its own.
TEST(PromptEditor, TheShellReadsTheLineAndGetsTheFileApart) {
  // The editor line fills $0 and the path becomes $1, which "$@" expands intact, so the path's
  // space and $(x) are neither split nor substituted.
  const auto command = prompt::detail::editor_command("/path/my\\ eds/ed -x", "/tmp/edit-1 $(x).txt");
  EXPECT_EQ(command.program, "sh");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-c", "/path/my\\ eds/ed -x \"$@\"", "/path/my\\ eds/ed -x",
                                                    "/tmp/edit-1 $(x).txt"}));
  EXPECT_EQ(command.stdin_mode, varnelo::platform::process::Stream::inherit);
  EXPECT_EQ(command.stdout_mode, varnelo::platform::process::Stream::inherit);
  EXPECT_EQ(command.stderr_mode, varnelo::platform::process::Stream::inherit);
}
