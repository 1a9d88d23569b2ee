#pragma once
// The prompts as state machines: each takes keys, says what a key did and gives the frame to
// draw. Kept apart from the terminal so that they can be tested without one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/prompt.hpp"
#include "platform/prompt_filter.hpp"
#include "platform/prompt_frame.hpp"
#include "platform/prompt_keys.hpp"

namespace varnelo::platform::prompt::detail {

// y / yes → true, n / no → false (any case); anything else is absent.
std::optional<bool> parse_yes_no(std::string_view answer);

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

class SelectState {
 public:
  using Value = std::size_t;
  explicit SelectState(SelectOptions options);
  Outcome<std::size_t> on_key(const Key& key);
  Frame frame() const;
  std::string echo(std::size_t index) const;
  const std::string& question() const { return options_.question; }
  // The options shown, as indices into the list, and the highlighted row among them.
  const std::vector<std::size_t>& shown() const { return matches_.shown(); }
  std::size_t cursor() const { return cursor_; }

 private:
  void move(long delta, bool wrap);
  void refilter();
  void scroll();
  std::string option_line(std::size_t row) const;
  SelectOptions options_;
  OptionFilter matches_;
  std::string filter_;
  std::size_t cursor_ = 0;
  std::size_t first_ = 0;
};

}  // namespace varnelo::platform::prompt::detail
