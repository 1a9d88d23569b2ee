#pragma once
// Spinners and progress bars on standard error, alone or as a group drawn as one block.
// Nothing is drawn when standard error is not a terminal; the bars still keep their state.
// A bar's line comes from a template such as "[{pos:>1}/{len:1}] {elapsed_precise}
// {bar:40.cyan/blue} {msg}" rendered by the pure function render().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::platform::progress_bars {

// Columns a text takes on a terminal: ANSI escape sequences take none, combining and
// zero-width characters none, East Asian wide and full-width characters two, others one.
std::size_t display_width(std::string_view text);

// How a bar looks: its template and the characters of the bar and of the spinner.
//
// Template keys: {pos} {len} {elapsed_precise} (HH:MM:SS) {msg} {spinner} {bar} {wide_bar}.
// A key may carry a spec after ':' — an alignment '<' '^' '>', a width, then '.' and a dotted
// style ("cyan", "bold.red") with an optional "/style" used by bars for the undone part:
// {pos:>3}, {bar:40.cyan/blue}, {spinner:.green}. Unknown keys render as nothing.
struct Style {
  std::string template_text;
  // Bar characters: the done part, then optional partial steps from fullest to emptiest
  // (the first of them is the head when there is only one), then the undone part.
  std::vector<std::string> progress_chars;
  // Spinner frames in order; the last one is shown once the bar is finished.
  std::vector<std::string> tick_strings;

  static Style default_bar();      // "{wide_bar} {pos}/{len}" with "█░"
  static Style default_spinner();  // "{spinner} {msg}" with braille frames

  Style& with_template(std::string text);
  // Each code point becomes one character; fewer than two code points are ignored.
  Style& with_progress_chars(std::string_view chars);
};

// The look of the bars that count the steps of a flow: "[2/5] 00:00:03", the bar, the message.
inline constexpr std::string_view STEP_BAR_STYLE = "[{pos:>1}/{len:1}] {elapsed_precise} {bar:40.cyan/blue} {msg}";
inline constexpr std::string_view STEP_BAR_CHARS = "##-";

// The default bar with STEP_BAR_STYLE and STEP_BAR_CHARS.
Style step_bar_style();

// What a template is rendered from.
struct State {
  std::uint64_t position = 0;
  std::optional<std::uint64_t> length;  // absent for spinners
  std::chrono::milliseconds elapsed{0};
  std::string message;
  std::uint64_t tick = 0;  // spinner frame counter
  bool finished = false;
  std::size_t columns = 80;  // terminal width, for {wide_bar}
};

// One line of a bar (no line break, no cursor movement).
std::string render(const Style& style, const State& state);

// Where a bar or group draws. Tests give a pipe and a fixed width.
struct Target {
  int fd = -1;              // -1: hidden
  std::size_t columns = 0;  // 0: ask the terminal (80 when it cannot tell)

  // Standard error when it is a terminal, else hidden.
  static Target standard_error();
  static Target hidden() { return Target{}; }
  bool visible() const { return fd >= 0; }
};

struct BarShared;
struct GroupShared;

// A progress bar or spinner. Copies are handles on the same bar; every operation is
// thread-safe. The ticker thread, if any, is stopped and joined by finish*() and when the
// last handle goes away. A finished bar keeps its last frame on screen and ignores later
// changes.
class Bar {
 public:
  // A determinate bar in the default bar style.
  explicit Bar(std::uint64_t length, Target target = Target::standard_error());
  // A spinner (no length) in the default spinner style.
  static Bar spinner(Target target = Target::standard_error());

  void set_style(Style style);
  void set_length(std::uint64_t length);
  void set_position(std::uint64_t position);
  void inc(std::uint64_t delta = 1);
  void set_message(std::string message);
  // Advances the spinner by one frame and redraws.
  void tick();
  // Redraws (and advances the spinner) every `interval` from a thread of its own; a zero
  // interval stops the ticker.
  void enable_steady_tick(std::chrono::milliseconds interval);

  // Draws the bar complete (position = length) and leaves it on screen.
  void finish();
  void finish_with_message(std::string message);
  // Finishes the bar and removes it from the screen.
  void finish_and_clear();

  std::uint64_t position() const;
  std::optional<std::uint64_t> length() const;
  std::string message() const;
  bool is_finished() const;

 private:
  friend class MultiProgress;
  explicit Bar(std::shared_ptr<BarShared> shared);
  std::shared_ptr<BarShared> shared_;
};

// A group of bars drawn together as one block, one line per bar in the order they were
// added. Once every bar of the block is finished the block stays as it is and bars added
// later start a new block below it.
class MultiProgress {
 public:
  explicit MultiProgress(Target target = Target::standard_error());
  // Makes the bar draw as the group's next line; gives the same bar back.
  Bar add(Bar bar);

 private:
  std::shared_ptr<GroupShared> shared_;
};

namespace detail {

// Redraws a block of lines in place on a terminal: it remembers how many rows it drew so
// that the next redraw can move the cursor back up (ESC[nA) to the block's first row.
class Block {
 public:
  // Bytes that replace what was drawn before with `lines` (each cleared with ESC[2K); the
  // cursor ends at the end of the last line.
  std::string redraw(const std::vector<std::string>& lines, std::size_t columns);
  // Bytes that end the block with a line break; the next redraw starts a new block.
  std::string commit();
  // Bytes that erase the block; the next redraw starts where it was.
  std::string clear();

 private:
  std::string move_to_top() const;
  bool drawn_ = false;
  std::size_t rows_above_cursor_ = 0;
};

// Terminal rows a line takes at the given width (at least one).
std::size_t rows_of(std::string_view line, std::size_t columns);

}  // namespace detail

}  // namespace varnelo::platform::progress_bars
