#pragma once
// Standard output, and the stop: the one way a run ends before its command is done.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varnelo::platform::console {

// The file descriptor of standard output.
inline constexpr int kStandardOutput = 1;

// An 8 KiB buffer over a file descriptor (standard output by default). Write errors never stop
// the writer (a closed pipe must not turn into a failure of a command that goes on); the first
// one is kept for the commands whose output is their product, which then fail.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd = kStandardOutput, std::size_t capacity = 8192);
  ~BufferedWriter();
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  void write(std::string_view text);
  template <typename... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...));
  }
  void flush();
  // The errno of the first write that failed, or 0.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
  std::size_t capacity_;
  std::string buffer_;
};

// A run that ends early: thrown by stop(), exit_with() and the flows' exit_after(), caught once
// at the top of main, which writes `text` to `fd` and ends with `status`. On the way up the
// destructors run: bars end their lines, writers flush and temporary files go, so the text
// starts on a line of its own after everything printed before it.
// Not a std::exception, so that no handler written for ordinary errors takes it.
struct Stop {
  int status = 0;
  std::string text;  // written as it is, line break included
  int fd = -1;       // 2 (standard error) for stop(); -1: nothing to write
};

// What the top of a main does with a stop: writes its text and gives its status.
int report(const Stop& stop);

// Writes straight to standard output, unbuffered (the few direct prints).
void print_direct(std::string_view text);

// Writes straight to standard error, unbuffered.
void print_error(std::string_view text);

// Ends the run with 101 and "message: error" (or the message alone) on standard error.
[[noreturn]] void stop(std::string_view message);
[[noreturn]] void stop(std::string_view message, std::string_view error);

// Ends the run with the given status and no text of its own.
[[noreturn]] void exit_with(int status);

// The ANSI sequences used by the messages.
inline constexpr std::string_view kRed = "\x1b[1;31m";
inline constexpr std::string_view kPlainRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[1;32m";
inline constexpr std::string_view kYellow = "\x1b[1;33m";
inline constexpr std::string_view kBold = "\x1b[1;1m";
inline constexpr std::string_view kReset = "\x1b[0m";
// The two other spellings of the reset the messages end their coloured spans with.
inline constexpr std::string_view kBoldReset = "\x1b[1;0m";
inline constexpr std::string_view kPlainReset = "\x1b[0;0m";

}  // namespace varnelo::platform::console
