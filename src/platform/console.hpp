#pragma once
// Standard output and the two ways the process ends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varnelo::platform::console {

// An 8 KiB buffer over a file descriptor (standard output by default). Write errors never stop
// the writer (a closed pipe must not turn into a failure of a command that goes on); the first
// one is kept for the commands whose output is their product, which then fail.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd = 1, std::size_t capacity = 8192);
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
  std::uint64_t exit_hook_;
};

// Work done before the process ends through stop() or exit_with(), lowest `order` first: the
// progress display ends its lines (order 0 and 1), then every live BufferedWriter is flushed
// (order 2), so a stop message starts on a line of its own and no earlier text is lost.
// Gives an id for remove_exit_hook; hooks run on the thread that ends the process.
std::uint64_t add_exit_hook(int order, std::function<void()> hook);
void remove_exit_hook(std::uint64_t id);

// Writes straight to standard output, unbuffered (the few direct prints).
void print_direct(std::string_view text);

// Writes straight to standard error, unbuffered.
void print_error(std::string_view text);

// Writes "message: error" (or the message alone) to standard error and exits with 101.
[[noreturn]] void stop(std::string_view message);
[[noreturn]] void stop(std::string_view message, std::string_view error);

// Orderly end with the given status; callers flush their own writers first.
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
