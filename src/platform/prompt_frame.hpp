#pragma once
// What a terminal prompt shows, and how a frame is redrawn in place on standard error.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prompt.hpp"

namespace varnelo::platform::prompt::detail {

inline constexpr std::string_view kAskPrefix = "\x1b[32m?\x1b[0m ";

// The red line under a question that says what is wrong with the answer.
std::string error_line(std::string_view message);
// The cyan help line under a question.
std::string help_line(std::string_view help);
// The line a prompt leaves once it is over: "> <question> <answer>".
std::string answered_line(std::string_view question, std::string_view answer);
// The answer that line shows for a failure ("<canceled>", "<interrupted>", else nothing).
std::string failure_echo(Failure kind);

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

}  // namespace varnelo::platform::prompt::detail
