#pragma once
// Interactive terminal prompts: yes/no, free text, single choice with type-to-filter and
// text written in the external editor.
//
// Keys are read from standard input, which must be a terminal (it is never replaced by
// /dev/tty); it is put in raw mode for the prompt and restored on every way out, a fatal
// signal (SIGTERM, SIGHUP, SIGINT, SIGQUIT) included, after which the signal goes on to end
// the process. Ctrl-C arrives as a key, not as a signal. Frames are drawn on standard error,
// which must be a terminal too (not_a_terminal otherwise); once answered, the prompt leaves
// one line "> <question> <answer>" with the question unchanged.
// Each prompt gives the answer or a failure; what a failure means is the caller's choice.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace varnelo::platform::prompt {

enum class Failure {
  cancelled,       // Esc
  interrupted,     // Ctrl-C
  not_a_terminal,  // standard input or standard error is not a terminal
  io_error,        // reading the terminal, the temporary file or running the editor failed
  no_options,      // a choice over an empty list
};

// A prompt's own error type because callers switch on the kind of failure. `message` is its
// one-line text, e.g. "Operation was canceled by the user".
struct Error {
  Failure kind = Failure::io_error;
  std::string message;
};

// The error of a kind; `detail` is what io_error and no_options add to their text.
Error error_of(Failure kind, std::string_view detail = "");

// The io_error of a failed system call: "IO error: <what>: <the error number's text>".
Error io_error(std::string_view what, int error_number);

template <typename T>
struct Answer {
  std::optional<T> value;
  Error error;  // meaningful only when value is absent
  explicit operator bool() const { return value.has_value(); }
};

template <typename T>
Answer<T> failed(Error error) {
  return Answer<T>{std::nullopt, std::move(error)};
}

// Yes/no: "? question (y/n)", "(Y/n)" or "(y/N)". Accepts y, yes, n, no in any case; Enter
// alone gives the default, or a hint and another try when there is none.
struct ConfirmOptions {
  std::string question;
  std::optional<bool> default_answer;
  std::string help;  // shown under the question when not empty
};
Answer<bool> confirm(const ConfirmOptions& options);

// Free text. The default answer is shown beside the question and taken for an empty line.
// The validator gives an error message for an invalid answer (the default too): the message
// is shown and the prompt stays open.
struct TextOptions {
  std::string question;
  std::optional<std::string> default_answer;
  std::function<std::optional<std::string>(const std::string&)> validator;
  std::string help;
};
Answer<std::string> text(const TextOptions& options);

// Single choice: arrows (or Ctrl-P / Ctrl-N) move, typing filters by fuzzy score (best
// first), Enter picks. Gives the index into `options`; an empty list fails with no_options.
struct SelectOptions {
  std::string question;
  std::vector<std::string> options;
  std::size_t page_size = 7;
  std::size_t starting_cursor = 0;
  // The answer shown after the choice; the option's text when not set.
  std::function<std::string(std::size_t)> echo;
  std::string help = "↑↓ to move, enter to select, type to filter";
};
Answer<std::size_t> select(const SelectOptions& options);

// External editor: shows the question; Enter (or "e") opens $VISUAL, else $EDITOR, else vi,
// on a temporary ".txt" file holding `start_text`, and gives the text saved there. As git
// does, the editor setting is a shell line that `sh` reads (so "code --wait" and
// "/path/my\ eds/ed" work), with the file name as one more argument. An editor that cannot
// be started, fails or exits non-zero is an io_error naming the setting.
struct EditorOptions {
  std::string question;
  std::optional<std::string> start_text;
  std::string help;
};
Answer<std::string> editor(const EditorOptions& options);

}  // namespace varnelo::platform::prompt
