#pragma once
// The terminal for one prompt: standard input in raw mode, the keys read from it, and the
// frame drawn on standard error.

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/prompt.hpp"
#include "platform/prompt_frame.hpp"
#include "platform/prompt_keys.hpp"

namespace varnelo::platform::prompt::detail {

// Raw mode on standard input; the saved settings come back on leave() and destruction, and
// from a fatal signal's handler while raw mode is on.
class RawMode {
 public:
  RawMode() = default;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { leave(); }

  Status<Error> enter();
  void leave();

 private:
  termios original_{};
  bool saved_ = false;
  bool active_ = false;
};

// Keys from standard input, read a byte at a time so that nothing typed ahead for the next
// prompt is swallowed.
class KeyReader {
 public:
  // The next key that means something, or absent with `error` set.
  std::optional<Key> next(Error& error);

 private:
  bool read_into(int timeout_ms, Error& error, bool* timed_out = nullptr);

  std::string pending_;
};

class Session {
 public:
  // Fails with not_a_terminal unless standard input and standard error are terminals.
  Status<Error> open();
  std::optional<Key> next_key(Error& error);
  void draw(const Frame& frame);
  void finish(std::string_view line);
  void clear();
  void leave_raw_mode();

 private:
  RawMode raw_;
  KeyReader keys_;
  Screen screen_;
};

}  // namespace varnelo::platform::prompt::detail
