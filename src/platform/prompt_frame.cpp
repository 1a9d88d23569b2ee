/*
 * Builds the coloured lines a prompt shows and redraws a frame in place. Screen remembers which
 * row of the last frame holds the cursor, so draw, finish and clear each first return to the
 * frame's top row and column 0 and erase from there to the end of the screen. For this to work,
 * every frame of one prompt must go through the same Screen, and nothing else may move the cursor
 * between calls. draw counts how many terminal rows each line wraps to, so that it can put the
 * cursor on the frame's cursor position.
 */
#include "platform/prompt_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/progress_bars.hpp"

namespace varnelo::platform::prompt::detail {

namespace {

constexpr std::string_view kDonePrefix = "\x1b[32m>\x1b[0m ";

}  // namespace

std::string error_line(std::string_view message) {
  return fmt::format("\x1b[31m# {}\x1b[0m", message);
}

std::string help_line(std::string_view help) {
  return fmt::format("\x1b[36m[{}]\x1b[0m", help);
}

std::string answered_line(std::string_view question, std::string_view answer) {
  std::string line = std::string(kDonePrefix) + std::string(question);
  if (!answer.empty()) line += " " + std::string(answer);
  return line;
}

std::string failure_echo(Failure kind) {
  switch (kind) {
    case Failure::cancelled: return "<canceled>";
    case Failure::interrupted: return "<interrupted>";
    default: return "";
  }
}

std::string Screen::move_to_top() const {
  std::string out;
  // The move is skipped at row 0 because a CSI count of 0 is read as 1 and would climb a row.
  if (cursor_row_ > 0) out += fmt::format("\x1b[{}A", cursor_row_);
  out += '\r';
  return out;
}

std::string Screen::draw(const Frame& frame, std::size_t columns) {
  // Kept at least 1, because the cursor's row and column below are found by dividing by the width.
  columns = std::max<std::size_t>(columns, 1);
  std::string out = move_to_top() + "\x1b[J";
  std::size_t rows = 0;
  std::size_t target_row = 0;
  for (std::size_t i = 0; i < frame.lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += frame.lines[i];
    // Wrapping decides the row, for example: with 80 columns, a cursor at column 170 on a line
    // that starts at row 3 lands on row 5, column 10.
    if (i == frame.cursor_line) target_row = rows + frame.cursor_column / columns;
    rows += progress_bars::detail::rows_of(frame.lines[i], columns);
  }
  const std::size_t end_row = rows > 0 ? rows - 1 : 0;
  // A cursor past the last wrapped row, or a cursor_line with no line, stays inside the frame.
  target_row = std::min(target_row, end_row);
  // After the last line is written the cursor is on end_row, so it climbs back to the target row
  // from there.
  if (end_row > target_row) out += fmt::format("\x1b[{}A", end_row - target_row);
  out += '\r';
  if (const std::size_t column = frame.cursor_column % columns; column > 0) out += fmt::format("\x1b[{}C", column);
  cursor_row_ = target_row;
  return out;
}

std::string Screen::finish(std::string_view line) {
  std::string out = clear();
  out += line;
  // clear has set the row to 0, so a later draw starts on the line below this one and leaves it in
  // place.
  out += "\r\n";
  return out;
}

std::string Screen::clear() {
  std::string out = move_to_top() + "\x1b[J";
  cursor_row_ = 0;
  return out;
}

}  // namespace varnelo::platform::prompt::detail
