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
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"
#include "platform/process.hpp"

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

template <typename T>
struct Answer {
  std::optional<T> value;
  Error error;  // meaningful only when value is absent
  explicit operator bool() const { return value.has_value(); }
};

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

// The pieces the prompts are made of; public so they can be tested without a terminal.
namespace detail {

enum class KeyKind {
  character, enter, backspace, del, left, right, up, down, home, end, page_up, page_down,
  escape, interrupt, other,
};

struct Key {
  KeyKind kind = KeyKind::other;
  std::string text;  // the UTF-8 bytes of a character key
};

// One key from the start of `bytes`. `consumed` is 0 when the bytes may be the start of a
// longer sequence and `more_may_follow` is set; without it a lone ESC is the Esc key. A UTF-8
// sequence that a byte cannot continue, or that input ends, is one U+FFFD character key.
struct Decoded {
  Key key;
  std::size_t consumed = 0;
};
Decoded decode_key(std::string_view bytes, bool more_may_follow);

// Fuzzy score of a candidate against a filter (case-insensitive subsequence; consecutive
// and word-start matches score higher); absent when the filter is not a subsequence.
std::optional<long> fuzzy_score(std::string_view filter, std::string_view candidate);

// Indices of the options that match the filter, best score first, ties in list order.
std::vector<std::size_t> filter_options(const std::vector<std::string>& options, std::string_view filter);

// y / yes → true, n / no → false (any case); anything else is absent.
std::optional<bool> parse_yes_no(std::string_view answer);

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

// What a prompt shows: its lines and where the cursor stands (a line and a column counted
// in terminal columns).
struct Frame {
  std::vector<std::string> lines;
  std::size_t cursor_line = 0;
  std::size_t cursor_column = 0;
};

// Redraws frames in place: remembers the cursor's row inside the last frame so the next one
// can start from the frame's first row.
class Screen {
 public:
  std::string draw(const Frame& frame, std::size_t columns);  // bytes to write
  std::string finish(std::string_view line);                 // replaces the frame with a line
  std::string clear();                                       // erases the frame

 private:
  std::string move_to_top() const;
  std::size_t cursor_row_ = 0;
};

// One line being typed, with a cursor (a byte offset on a character boundary).
struct LineInput {
  std::string text;
  std::size_t cursor = 0;
  // Applies an editing key; false when the key is not an editing key.
  bool apply(const Key& key);
};

// What a key did to a prompt.
template <typename T>
struct Outcome {
  enum class Kind { stay, submit, cancel, interrupt } kind = Kind::stay;
  std::optional<T> value;
};

class ConfirmState {
 public:
  using Value = bool;
  explicit ConfirmState(ConfirmOptions options) : options_(std::move(options)) {}
  Outcome<bool> on_key(const Key& key);
  Frame frame() const;
  std::string echo(bool answer) const { return answer ? "Yes" : "No"; }
  const std::string& question() const { return options_.question; }

 private:
  ConfirmOptions options_;
  LineInput input_;
  std::string hint_;
};

class TextState {
 public:
  using Value = std::string;
  explicit TextState(TextOptions options) : options_(std::move(options)) {}
  Outcome<std::string> on_key(const Key& key);
  Frame frame() const;
  std::string echo(const std::string& answer) const { return answer; }
  const std::string& question() const { return options_.question; }

 private:
  Outcome<std::string> submit();
  TextOptions options_;
  LineInput input_;
  std::string error_;
};

// The options in the form the filter reads, decoded once for a whole prompt: each option's
// lower-cased code points and the word-start bonus of each position, end to end.
struct FilterIndex {
  std::vector<int> lower;
  std::vector<signed char> bonus;
  // `lower` with every character beyond ASCII as 0x80, then padding, so that a position's
  // characters can be compared a block at a time.
  std::vector<char> bytes;
  std::vector<std::size_t> start;    // option i is [start[i], start[i + 1])
  std::vector<std::uint64_t> chars;  // option i's set of characters, to reject it at once
  // Room for the scored positions of one row over all options, and one option more.
  std::size_t widest_rows = 0;
  explicit FilterIndex(const std::vector<std::string>& options);
};

// One scored position of a scoring row.
struct Scored {
  std::uint32_t position;
  long score;
};

// Runs of scored positions end to end; the storage only grows, so that later keys find it
// already mapped.
struct ScoredRuns {
  std::vector<Scored> entries;  // runs in [0, used)
  std::size_t used = 0;
  Scored* room(std::size_t count);  // space for `count` entries after `used`
};

class SelectState {
 public:
  using Value = std::size_t;
  explicit SelectState(SelectOptions options);
  Outcome<std::size_t> on_key(const Key& key);
  Frame frame() const;
  std::string echo(std::size_t index) const;
  const std::string& question() const { return options_.question; }
  // The options shown, as indices into the list, and the highlighted row among them.
  const std::vector<std::size_t>& shown() const { return shown_; }
  std::size_t cursor() const { return cursor_; }

 private:
  void move(long delta, bool wrap);
  void refilter();
  void scroll();
  std::string option_line(std::size_t row) const;
  SelectOptions options_;
  FilterIndex index_;
  std::string filter_;
  std::vector<std::size_t> shown_;
  // Each shorter filter on the way to this one with the options it showed (in `level_shown_`),
  // so that a backspace finds its list again.
  struct Level {
    std::string filter;
    std::size_t begin = 0;  // its options are level_shown_[begin, begin + count)
    std::size_t count = 0;
  };
  void narrow(const Level& level);
  std::vector<Level> levels_;
  std::vector<std::uint32_t> level_shown_;  // made and touched for a few levels while the list opens
  static constexpr std::size_t kLevelsTouched = 12;
  // By option: how many levels it matched, so that a longer filter only looks at the options the
  // shorter one matched, in list order.
  std::vector<std::uint32_t> reach_;
  // The scored positions of the last scoring row of each option the newest filter matched
  // (`kept_range_` by option: its entries in `kept_`), so a filter typed one character further
  // scores one row per option instead of all of them.
  std::string kept_filter_;
  ScoredRuns kept_;
  ScoredRuns keep_;  // the next `kept_`, swapped with it after each key
  std::vector<std::pair<std::size_t, std::size_t>> kept_range_;
  std::vector<Scored> row_a_, row_b_;  // scoring rows, reused
  std::vector<std::pair<long, std::size_t>> scored_;  // reused
  std::size_t cursor_ = 0;
  std::size_t first_ = 0;
};

}  // namespace detail

}  // namespace varnelo::platform::prompt
